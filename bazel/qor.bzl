"""What every C++ target of qor_driver shares under Bazel."""

# The language the CMake build asks for with cxx_std_23, and the warnings of
# its development preset. Warnings become errors with --config=ci.
QOR_COPTS = [
    "-std=c++23",
    "-Wall",
    "-Wextra",
    "-Wpedantic",
    "-Werror=unused-result",
]

def qor_export_header(component):
    """Writes include/qor/<component>/export.hpp, the header CMake's
    generate_export_header writes for the component.

    Returns the header's label, for the component's `hdrs`.
    """
    out = "include/qor/%s/export.hpp" % component
    native.genrule(
        name = "export_header",
        srcs = ["//bazel:export.hpp.in"],
        outs = [out],
        cmd = "sed 's/@BASE@/QOR_%s/g' $< > $@" % component.upper(),
    )
    return out
