"""The C++ rules under the names `@rules_cc//cc:defs.bzl` offers, each one the
rule built into Bazel. Bazel's own tools load them from here; so do our BUILD
files, so that a machine with network can use the released repository instead."""

cc_binary = native.cc_binary
cc_import = native.cc_import
cc_library = native.cc_library
cc_proto_library = native.cc_proto_library
cc_test = native.cc_test
cc_toolchain = native.cc_toolchain
cc_toolchain_suite = native.cc_toolchain_suite
fdo_prefetch_hints = native.fdo_prefetch_hints
fdo_profile = native.fdo_profile
objc_import = native.objc_import
objc_library = native.objc_library
