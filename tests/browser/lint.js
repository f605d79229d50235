// The release screen must run in old copier browsers: app.js has to parse
// as ECMAScript 5 (no let/const, arrow functions, template strings, classes
// ...) and must not reach for newer or unsafe browser features. Server
// texts go in as text only; the app never opens the browser's own dialogs.
//   node lint.js <path of app.js>
'use strict';
const fs = require('fs');
const acorn = require('acorn');

const file = process.argv[2];
const src = fs.readFileSync(file, 'utf8');
let ast;
try {
  ast = acorn.parse(src, { ecmaVersion: 5, sourceType: 'script', locations: true });
} catch (e) {
  console.error(`${file}: not ECMAScript 5: ${e.message}`);
  process.exit(1);
}

// Names that must never be used: newer APIs old WebKit lacks, markup
// insertion, and browser dialogs.
const forbiddenCalls = new Set(['alert', 'confirm', 'prompt', 'fetch', 'eval', 'Function', 'Promise', 'Symbol', 'Map', 'Set',
  'WeakMap', 'Proxy', 'Reflect', 'requestIdleCallback']);
const forbiddenMembers = new Set(['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'write', 'writeln', 'includes',
  'startsWith', 'endsWith', 'find', 'findIndex', 'assign', 'append', 'prepend', 'remove', 'closest', 'replaceWith',
  'padStart', 'padEnd', 'repeat', 'from', 'localStorage', 'sessionStorage']);
const problems = [];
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
const where = (n) => `${file}:${n.loc.start.line}`;
visit(ast, (node) => {
  if (node.type === 'Identifier' && forbiddenCalls.has(node.name)) problems.push(`${where(node)}: uses ${node.name}`);
  if (node.type === 'MemberExpression' && !node.computed && forbiddenMembers.has(node.property.name)) {
    problems.push(`${where(node)}: uses .${node.property.name}`);
  }
});
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`${file}: plain ES5, no forbidden features`);
