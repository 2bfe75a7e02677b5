"""Reads the fixture's JUnit report with Debian's junitparser and holds what it
reads against the expectations of .ci/junit-readers.

usage: python3 junitparser_reads.py REPORT EXPECTED BODIES SUITE

EXPECTED has one line per check: NAME RESULT TYPE MESSAGE, RESULT one of pass,
fail, error, skip; TYPE and MESSAGE are '-' where the result has none. MESSAGE is
literal text in which {place} stands for " at FILE:LINE:COL" in the fixture's
source and {any} for any one line. BODIES has lines NAME TEXT: the body of the
check's failure holds TEXT, in which {U+FFFD} stands for that character.
SUITE is the suite's name, as the runner's program is called. The document
must be UTF-8 behind a byte-order mark. Prints every expectation that does
not hold and exits 1 if there is one.
"""

import re
import sys

from junitparser import Error, Failure, JUnitXml, Skipped

SOURCE = "libs/check/tests/fixture_checks.cpp"
WILDCARDS = {
    "{place}": r" at " + re.escape(SOURCE) + r":[1-9][0-9]*:[1-9][0-9]*",
    "{any}": r"[^\n]+",
}


def pattern(text):
    parts = re.split("(" + "|".join(re.escape(w) for w in WILDCARDS) + ")", text)
    return re.compile("".join(WILDCARDS.get(part, re.escape(part)) for part in parts))


def table(path, columns):
    rows = []
    with open(path, encoding="ascii") as lines:
        for number, line in enumerate(lines, 1):
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split(None, columns - 1)
            fields[-1] = fields[-1].rstrip("\n")
            if len(fields) < columns:
                sys.exit(f"{path}:{number}: expected {columns} columns: {line!a}")
            rows.append(fields)
    return rows


def main(report_path, expected_path, bodies_path, suite_name):
    problems = []

    def expect(holds, what):
        if not holds:
            problems.append(what)

    raw = open(report_path, "rb").read()
    expect(raw.startswith(b"\xef\xbb\xbf<?xml "), f"document: starts with {raw[:8]!a}, not a UTF-8 byte-order mark")
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as error:
        problems.append(f"document: not UTF-8: {error}")

    expected = {}
    for name, result, kind, message in table(expected_path, 4):
        if result not in ("pass", "fail", "error", "skip"):
            sys.exit(f"{expected_path}: {name}: result {result!a} is none of pass, fail, error, skip")
        expected[name] = (result, None if kind == "-" else kind, message)

    try:
        xml = JUnitXml.fromfile(report_path)
    except Exception as error:  # whatever the XML parser underneath raises
        print(f"junitparser: document: cannot be read: {error}")
        return 1
    suites = list(xml) if isinstance(xml, JUnitXml) else [xml]
    if len(suites) != 1:
        print(f"junitparser: document: {len(suites)} test suites, expected 1")
        return 1
    suite = suites[0]
    expect(suite.name == suite_name, f"suite: name {suite.name!a}, expected {suite_name!a}")

    cases = {}
    for case in suite:
        name = f"{case.classname}::{case.name}"
        expect(name not in cases, f"{name}: reported twice")
        cases[name] = case
    for name in sorted(set(expected) - set(cases)):
        problems.append(f"{name}: missing from the report")
    for name in sorted(set(cases) - set(expected)):
        problems.append(f"{name}: in the report but not expected")

    counts = {
        "tests": len(expected),
        "failures": sum(1 for r, _, _ in expected.values() if r == "fail"),
        "errors": sum(1 for r, _, _ in expected.values() if r == "error"),
        "skipped": sum(1 for r, _, _ in expected.values() if r == "skip"),
    }
    for attribute, count in counts.items():
        read = getattr(suite, attribute)
        expect(read == count, f"suite: {attribute}={read!a}, expected {count}")

    case_times = [case.time for case in cases.values()]
    if all(isinstance(t, float) and t >= 0 for t in case_times) and isinstance(suite.time, float):
        total = sum(case_times)
        # Each time is rounded to the microsecond, the sum once more.
        expect(abs(suite.time - total) <= 1e-6 * (len(case_times) + 1),
               f"suite: time={suite.time!a}, expected the sum of its checks' times, {total:.6f}")
    else:
        problems.append(f"times: not all numbers: suite {suite.time!a}, checks {case_times!a}")

    kinds = {"fail": Failure, "error": Error, "skip": Skipped}
    for name in sorted(set(expected) & set(cases)):
        result, kind, message = expected[name]
        read = cases[name].result
        if result == "pass":
            expect(not read, f"{name}: expected to pass, read {[r._tag for r in read]}")
            continue
        if len(read) != 1 or type(read[0]) is not kinds[result]:
            problems.append(f"{name}: expected one <{kinds[result]._tag}>, read {[r._tag for r in read]}")
            continue
        element = read[0]
        expect(element.type == kind, f"{name}: type={element.type!a}, expected {kind!a}")
        expect(element.message is not None and pattern(message).fullmatch(element.message),
               f"{name}: message={element.message!a}, expected {message!a}")
        if result == "fail":
            expect(not any(isinstance(r, Error) for r in read), f"{name}: has an <error>")

    for name, text in table(bodies_path, 2):
        text = text.replace("{U+FFFD}", "\ufffd")
        read = cases.get(name)
        body = read.result[0].text if read is not None and read.result else None
        expect(body is not None and text in body, f"{name}: body does not hold {text!a}: {body!a}")

    for problem in problems:
        print(f"junitparser: {problem}")
    if problems:
        return 1
    print(f"junitparser: {len(cases)} checks read back as expected")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
