// qor-driver-selfcheck: runs the driver library's built-in checks. Every
// argument goes to the check runner; see --help.
#include "checks.hpp"
#include "qor/check/runner.hpp"

int main(int argc, char** argv) { return qor::check::run(tests::registry(), argc, argv); }
