// The package library's records of one host call: the host transfer storage
// its inputs and outputs occupy. Plain data; the driver only reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::package {

// A byte range of one host page: offsets [page_offset, page_offset + size).
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  // Carried with the slice; plays no part in where it lies in storage.
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
};

// One host call of an application package.
struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 0;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;
};

}  // namespace qor::package
