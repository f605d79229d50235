// The release screen must run in old copier browsers: its scripts have to
// parse as ECMAScript 5 (no let/const, arrow functions, template strings,
// classes ...) and must not reach for newer or unsafe browser features.
// Server texts go in as text only; the screen never opens the browser's own
// dialogs. Each script is one closure, so that nothing it declares becomes
// global (the scripts share only the object they put on window).
//   node lint.js <path of a script>...
'use strict';
const fs = require('fs');
const acorn = require('acorn');

// Names that must never be used: newer APIs old WebKit lacks, markup
// insertion, and browser dialogs.
const forbiddenCalls = new Set(['alert', 'confirm', 'prompt', 'fetch', 'eval', 'Function', 'Promise', 'Symbol', 'Map', 'Set',
  'WeakMap', 'Proxy', 'Reflect', 'requestIdleCallback']);
const forbiddenMembers = new Set(['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'write', 'writeln', 'includes',
  'startsWith', 'endsWith', 'find', 'findIndex', 'assign', 'append', 'prepend', 'remove', 'closest', 'replaceWith',
  'padStart', 'padEnd', 'repeat', 'from', 'localStorage', 'sessionStorage']);

// Every node of the tree, depth first.
function visit(node, fn) {
  if (!node || typeof node.type !== 'string') return;
  fn(node);
  for (const key of Object.keys(node)) {
    const v = node[key];
    if (Array.isArray(v)) v.forEach((c) => visit(c, fn));
    else if (v && typeof v === 'object' && typeof v.type === 'string') visit(v, fn);
  }
}

// A script's top level: a comment and one call of a function expression.
function isOneClosure(ast) {
  if (ast.body.length !== 1) return false;
  const s = ast.body[0];
  return s.type === 'ExpressionStatement' && s.expression.type === 'CallExpression' &&
    s.expression.callee.type === 'FunctionExpression';
}

// The problems of one script, each as "file:line: what".
function check(file) {
  const src = fs.readFileSync(file, 'utf8');
  let ast;
  try {
    ast = acorn.parse(src, { ecmaVersion: 5, sourceType: 'script', locations: true });
  } catch (e) {
    return [`${file}: not ECMAScript 5: ${e.message}`];
  }
  const problems = [];
  const where = (n) => `${file}:${n.loc.start.line}`;
  if (!isOneClosure(ast)) problems.push(`${file}: the script is not one closure (its names would be global)`);
  visit(ast, (node) => {
    if (node.type === 'Identifier' && forbiddenCalls.has(node.name)) problems.push(`${where(node)}: uses ${node.name}`);
    if (node.type === 'MemberExpression' && !node.computed && forbiddenMembers.has(node.property.name)) {
      problems.push(`${where(node)}: uses .${node.property.name}`);
    }
  });
  return problems;
}

const files = process.argv.slice(2);
if (!files.length) {
  console.error('usage: node lint.js <script>...');
  process.exit(2);
}
const problems = [];
for (const file of files) {
  const own = check(file);
  problems.push(...own);
  if (!own.length) console.log(`${file}: plain ES5, no forbidden features`);
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
