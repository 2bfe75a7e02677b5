// qor-check-fixture: the fixture registry behind the runner, driven as a
// process by the runner's tests.
#include "fixture_checks.hpp"
#include "qor/check/runner.hpp"

int main(int argc, char** argv) { return qor::check::run(fixture::registry(), argc, argv); }
