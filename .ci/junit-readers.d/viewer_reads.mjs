// Reads back the HTML page xunit-viewer rendered from the fixture's JUnit
// report: the report the page carries must be the report given, and the
// viewer's own parser (the one the page runs) must show the suite by its
// name and every expected check once, with its result and the text of its
// failure, and the page's summary must count them.
//
// usage: node viewer_reads.mjs INSTALL PAGE REPORT EXPECTED BODIES SUITE
// INSTALL is the folder holding node_modules/xunit-viewer; EXPECTED and
// BODIES are the tables of .ci/junit-readers (NAME RESULT ..., NAME TEXT);
// SUITE is the suite's name. Exits 1 on any mismatch.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const [install, pagePath, reportPath, expectedPath, bodiesPath, suiteName] = process.argv.slice(2)
if (suiteName === undefined) {
  console.error('usage: node viewer_reads.mjs INSTALL PAGE REPORT EXPECTED BODIES SUITE')
  process.exit(2)
}
const viewer = path.join(install, 'node_modules', 'xunit-viewer')
const LZUTF8 = createRequire(path.join(viewer, 'package.json'))('lzutf8')
const { default: parse } = await import(pathToFileURL(path.join(viewer, 'src', 'cli', 'parse.js')))

const problems = []
const expect = (holds, what) => { if (!holds) problems.push(what) }

// The viewer's names for the results of the table.
const statusOf = { pass: 'passed', fail: 'failure', error: 'error', skip: 'skipped' }
const expected = new Map()
for (const line of fs.readFileSync(expectedPath, 'ascii').split('\n')) {
  if (line.trim() === '' || line.startsWith('#')) continue
  const [name, result] = line.trim().split(/\s+/)
  expected.set(name, statusOf[result])
}

const page = fs.readFileSync(pagePath, 'utf8')
const carried = page.match(/^\s*window\.files = (.*)$/m)
let files = []
if (carried) files = JSON.parse(carried[1])
else problems.push('page: no window.files line')
expect(files.length === 1, `page: carries ${files.length} reports, expected 1`)

if (files.length === 1) {
  const xml = LZUTF8.decompress(files[0].contents, { inputEncoding: 'Base64' })
  expect(xml === fs.readFileSync(reportPath, 'utf8'), 'page: the report it carries differs from the report given')

  const { suites } = await parse(xml)
  const names = Object.values(suites).map(suite => suite.name)
  expect(names.length === 1 && names[0] === suiteName,
    `page: suites ${JSON.stringify(names)}, expected ${JSON.stringify([suiteName])}`)
  const read = new Map()
  for (const suite of Object.values(suites)) {
    for (const test of Object.values(suite.tests)) {
      const name = `${test.classname}::${test.name}`
      expect(!read.has(name), `${name}: shown twice`)
      read.set(name, test)
    }
  }
  for (const [name, status] of expected) {
    if (!read.has(name)) problems.push(`${name}: not shown`)
    else expect(read.get(name).status === status, `${name}: shown as ${read.get(name).status}, expected ${status}`)
  }
  for (const name of read.keys()) expect(expected.has(name), `${name}: shown but not expected`)
  for (const line of fs.readFileSync(bodiesPath, 'ascii').split('\n')) {
    const match = line.match(/^(\S+)\s+(.*)$/)
    if (!match) continue
    const [, name, text] = match
    const wanted = text.replaceAll('{U+FFFD}', '\ufffd')
    const messages = read.has(name) ? read.get(name).messages : []
    expect(messages.some(message => message.includes(wanted)),
      `${name}: no message holds ${JSON.stringify(wanted)}: ${JSON.stringify(messages)}`)
  }
}

const summary = page.match(/<meta name="description" content="([^"]*)">/)
const counted = new Map()
for (const part of summary ? summary[1].split(', ') : []) {
  const [count, status] = part.split(' ')
  counted.set(status, Number(count))
}
const counts = new Map()
for (const status of expected.values()) counts.set(status, (counts.get(status) || 0) + 1)
for (const [status, count] of counts) {
  expect(counted.get(status) === count,
    `page: summary ${JSON.stringify(summary && summary[1])} counts ${counted.get(status) || 0} ${status}, expected ${count}`)
}
expect(counted.size === counts.size, `page: summary ${JSON.stringify(summary && summary[1])} has other results`)

for (const problem of problems) console.log(`xunit-viewer: ${problem}`)
if (problems.length > 0) process.exit(1)
console.log(`xunit-viewer: ${expected.size} checks shown as expected`)
