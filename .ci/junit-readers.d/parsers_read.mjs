// Reads the fixture's JUnit report with two JavaScript parsers that CI
// reporting tools build on, test-results-parser and junitxml-to-javascript,
// and holds what each reads against the tables of .ci/junit-readers: every
// check once with its result, a failure's message (the gist) and a skip's
// reason as text, the suite by its name and counts, and the text of a
// failure's body. Both parsers name a check by its last part only (and
// junitxml-to-javascript groups checks by their classname), so the tables'
// names are matched so.
//
// usage: node parsers_read.mjs INSTALL REPORT EXPECTED BODIES SUITE
// INSTALL is the folder holding node_modules; EXPECTED has lines NAME RESULT
// TYPE MESSAGE, BODIES lines NAME TEXT, as junitparser_reads.py reads them;
// SUITE is the suite's name. Exits 1 on any mismatch.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'

const [install, reportPath, expectedPath, bodiesPath, suiteName] = process.argv.slice(2)
if (suiteName === undefined) {
  console.error('usage: node parsers_read.mjs INSTALL REPORT EXPECTED BODIES SUITE')
  process.exit(2)
}
const require = createRequire(path.join(install, 'package.json'))
const resultsParser = require('test-results-parser')
const JunitToJs = require('junitxml-to-javascript')

const problems = []
const expect = (holds, what) => { if (!holds) problems.push(what) }

const SOURCE = 'libs/check/tests/fixture_checks.cpp'
const escape = text => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const wildcards = { '{place}': ` at ${escape(SOURCE)}:[1-9][0-9]*:[1-9][0-9]*`, '{any}': '[^\\n]+' }
const pattern = text => new RegExp('^' + text.split(/(\{place\}|\{any\})/)
  .map(part => wildcards[part] ?? escape(part)).join('') + '$')

const rows = (file, columns) => fs.readFileSync(file, 'ascii').split('\n')
  .filter(line => line.trim() !== '' && !line.startsWith('#'))
  .map(line => {
    // The first columns - 1 fields, then the rest of the line as it is.
    const fields = []
    let rest = line.trim()
    while (fields.length < columns - 1) {
      const [field] = rest.split(/\s/, 1)
      fields.push(field)
      rest = rest.slice(field.length).trimStart()
    }
    return [...fields, rest]
  })
const expected = new Map(rows(expectedPath, 4).map(([name, result, type, message]) =>
  [name, { result, type, message: message === '-' ? '' : message }]))
const bodies = rows(bodiesPath, 2).map(([name, text]) => [name, text.replaceAll('{U+FFFD}', '\ufffd')])
const last = name => name.slice(name.lastIndexOf('::') + 2)
const classname = name => name.slice(0, name.lastIndexOf('::'))
const byLast = new Map([...expected.keys()].map(name => [last(name), name]))
if (byLast.size !== expected.size) {
  console.error(`${expectedPath}: the last parts of the names are not unique`)
  process.exit(2)
}
const count = result => [...expected.values()].filter(row => row.result === result).length

// test-results-parser: statuses PASS, FAIL, SKIP; a failure's message and
// its body as the stack trace.
{
  const statusOf = { pass: 'PASS', fail: 'FAIL', error: 'FAIL', skip: 'SKIP' }
  const reader = 'test-results-parser'
  let result = null
  try {
    result = resultsParser.parse({ type: 'junit', files: [reportPath] })
  } catch (error) {
    problems.push(`${reader}: cannot read the document: ${error.message}`)
  }
  if (result) {
    expect(result.suites.length === 1, `${reader}: ${result.suites.length} suites, expected 1`)
    const suite = result.suites[0] ?? { cases: [] }
    expect(suite.name === suiteName, `${reader}: suite ${JSON.stringify(suite.name)}, expected ${JSON.stringify(suiteName)}`)
    expect(suite.failed === count('fail'), `${reader}: ${suite.failed} failed, expected ${count('fail')}`)
    expect(suite.skipped === count('skip'), `${reader}: ${suite.skipped} skipped, expected ${count('skip')}`)
    const read = new Map()
    for (const test of suite.cases) {
      const name = byLast.get(test.name) ?? test.name
      expect(!read.has(name), `${reader}: ${name}: read twice`)
      read.set(name, test)
    }
    for (const [name, row] of expected) {
      const test = read.get(name)
      if (!test) { problems.push(`${reader}: ${name}: missing`); continue }
      expect(test.status === statusOf[row.result], `${reader}: ${name}: ${test.status}, expected ${statusOf[row.result]}`)
      if (row.result === 'fail' || row.result === 'error') {
        expect(pattern(row.message).test(test.failure), `${reader}: ${name}: message ${JSON.stringify(test.failure)}, expected ${JSON.stringify(row.message)}`)
      }
    }
    for (const name of read.keys()) expect(expected.has(name), `${reader}: ${name}: read but not expected`)
    for (const [name, text] of bodies) {
      const trace = read.get(name)?.stack_trace ?? ''
      expect(trace.includes(text), `${reader}: ${name}: body ${JSON.stringify(trace)} does not hold ${JSON.stringify(text)}`)
    }
  }
}

// junitxml-to-javascript: results succeeded, failed, skipped; the message
// of a failure or a skip; checks grouped into suites by classname.
{
  const resultOf = { pass: 'succeeded', fail: 'failed', error: 'failed', skip: 'skipped' }
  const reader = 'junitxml-to-javascript'
  let report = null
  try {
    report = await new JunitToJs().parseXMLFile(reportPath)
  } catch (error) {
    problems.push(`${reader}: cannot read the document: ${error.message}`)
  }
  if (report) {
    const read = new Map()
    for (const suite of report.testsuites) {
      for (const test of suite.testCases) {
        const name = `${suite.name}::${test.name}`
        expect(!read.has(name), `${reader}: ${name}: read twice`)
        read.set(name, test)
      }
    }
    const classes = new Set([...expected.keys()].map(classname))
    const suites = new Set(report.testsuites.map(suite => suite.name))
    expect(classes.size === suites.size && [...classes].every(c => suites.has(c)),
      `${reader}: suites ${JSON.stringify([...suites])}, expected ${JSON.stringify([...classes])}`)
    for (const [name, row] of expected) {
      const test = read.get(name)
      if (!test) { problems.push(`${reader}: ${name}: missing`); continue }
      expect(test.result === resultOf[row.result], `${reader}: ${name}: ${test.result}, expected ${resultOf[row.result]}`)
      expect(pattern(row.message).test(test.message), `${reader}: ${name}: message ${JSON.stringify(test.message)}, expected ${JSON.stringify(row.message)}`)
    }
    for (const name of read.keys()) expect(expected.has(name), `${reader}: ${name}: read but not expected`)
  }
}

for (const problem of problems) console.log(problem)
if (problems.length > 0) process.exit(1)
console.log(`test-results-parser, junitxml-to-javascript: ${expected.size} checks read as expected`)
