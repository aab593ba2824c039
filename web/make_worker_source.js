// Writes the script that holds the worker's whole source as one string:
// protocol.js, the emscripten output, the wasm bytes and worker.js. The page makes its
// worker from that string, since a page opened from disk may neither
// start a worker from a file nor fetch one.
//
// node make_worker_source.js PROTOCOL_JS ROMLINK_JS ROMLINK_WASM WORKER_JS OUTPUT
'use strict';
const fs = require('fs');

const [protocolJs, romlinkJs, romlinkWasm, workerJs, output] = process.argv.slice(2);
const source = fs.readFileSync(protocolJs, 'utf8') + '\n' + fs.readFileSync(romlinkJs, 'utf8') + '\n' +
    'var ROMLINK_WASM = ' + JSON.stringify(fs.readFileSync(romlinkWasm).toString('base64')) + ';\n' +
    fs.readFileSync(workerJs, 'utf8');
fs.writeFileSync(output,
    '// Generated from protocol.js, romlink.js, romlink.wasm and worker.js: the Web Worker\'s source.\n' +
    'var romlinkWorkerSource = ' + JSON.stringify(source) + ';\n');
