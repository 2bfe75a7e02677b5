// Uses the installed qor_driver as host software would: frames a tile image,
// decodes a tile status word, checks a host call's transfer storage, then
// runs a check of its own through the qor check runner.
#include <cstdint>
#include <iostream>
#include <vector>

#include "qor/check/check.hpp"
#include "qor/check/runner.hpp"
#include "qor/driver/frame.hpp"
#include "qor/driver/host_storage.hpp"
#include "qor/driver/tile_exception.hpp"

namespace consumer {

QOR_CHECK(frames_a_two_frame_image) {
  const std::vector<std::uint8_t> image(1500, 0x11);
  const auto framed = qor::check::expect_ok(qor::driver::frame_tile(3, image), "frame_tile failed");
  QOR_ASSERT_EQ(framed.size(), 2 * qor::driver::FRAME_SIZE);
}

constexpr qor::check::Descriptor CHECKS[] = {QOR_DESCRIBE(consumer, frames_a_two_frame_image)};

}  // namespace consumer

int main(int argc, char** argv) {
  const std::vector<std::uint8_t> image(993, 0x5A);
  const auto framed = qor::driver::frame_tile(17, image);
  if (!framed) {
    std::cerr << "frame_tile: " << framed.error() << '\n';
    return 1;
  }
  std::cout << "framed " << image.size() << " bytes for tile 17 into " << framed->size()
            << " bytes\n";

  const auto exception = qor::driver::TileException::from_status(0x4B);
  std::cout << "status 0x4b: " << exception << " (" << exception.architecture_name() << "), "
            << (exception.is_debug() ? "a debug event" : "a fault") << '\n';

  qor::package::HostCall call{.name = "graph"};
  call.inputs = {{.page = 1, .page_offset = 0, .size = 4096}};
  call.outputs = {{.page = 1, .page_offset = 4096, .size = 4}};
  std::cout << "host call \"" << call.name
            << "\" reuses storage: " << (qor::driver::host_call_reuses_storage(call) ? "yes" : "no")
            << '\n';

  return qor::check::run(consumer::CHECKS, argc, argv);
}
