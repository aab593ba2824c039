// The page's Web Worker: runs romlink's main() on the files the page
// sends, so that the page never waits on it. Every build gets a module
// instance of its own, so that no state of one run reaches the next; the
// next one is made as soon as a run starts, while the page is idle.
//
// This file follows the emscripten output (createRomlink) and the wasm
// bytes (ROMLINK_WASM, base64) in the one script the worker is made from.
'use strict';

var compiledRomlink = WebAssembly.compile(
    Uint8Array.from(atob(ROMLINK_WASM), function (c) { return c.charCodeAt(0); }));
var nextInstance = freshInstance();

function freshInstance() {
  return compiledRomlink.then(function (compiled) {
    return createRomlink({
      thisProgram: 'romlink',
      instantiateWasm: function (imports, done) {
        WebAssembly.instantiate(compiled, imports).then(function (instance) {
          done(instance, compiled);
        });
        return {};
      },
      // Only the runtime's own failures (an abort) come this way; romlink
      // writes its lines through system.js.
      print: function (text) { console.log(text); },
      printErr: function (text) { console.error(text); },
    });
  });
}

// Console lines reach the page in order, a batch at a time: a patch list
// of a million rows prints a million lines, one write each. Bytes of one
// channel in a row are decoded together.
function consoleBatcher() {
  var decoders = {stdout: new TextDecoder(), stderr: new TextDecoder()};
  var pieces = [];
  var channel = null;
  var chunks = [];
  var lastPost = performance.now();

  function decodeRun() {
    if (chunks.length === 0) return;
    var length = chunks.reduce(function (sum, chunk) { return sum + chunk.length; }, 0);
    var bytes = new Uint8Array(length);
    var offset = 0;
    chunks.forEach(function (chunk) {
      bytes.set(chunk, offset);
      offset += chunk.length;
    });
    pieces.push([channel, decoders[channel].decode(bytes, {stream: true})]);
    chunks = [];
  }

  return {
    write: function (to, bytes) {
      if (to !== channel) decodeRun();
      channel = to;
      chunks.push(bytes);
      if (performance.now() - lastPost > 50) this.flush();
    },
    flush: function () {
      decodeRun();
      if (pieces.length > 0) postMessage({type: 'console', pieces: pieces});
      pieces = [];
      lastPost = performance.now();
    },
  };
}

function readBytes(blob, start, end) {
  return new Uint8Array(new FileReaderSync().readAsArrayBuffer(blob.slice(start, end)));
}

// What the page draws: the ROM before and after, and where it sits.
function pictures(request, output) {
  var files = new Map(request.files);
  var begin = files.get(request.named.begin).size;
  var end = request.named.end !== undefined ? files.get(request.named.end).size : 0;
  var rom = readBytes(files.get(request.named.rom), 0, 4096);
  return {
    type: 'pictures',
    layout: {begin: begin, rom: rom.length, end: end},
    oldRom: rom,
    newRom: readBytes(output, begin, begin + rom.length),
  };
}

async function build(request) {
  var romlink = await nextInstance;
  nextInstance = freshInstance();
  var batcher = consoleBatcher();
  var run = {files: new Map(request.files), output: null, write: batcher.write.bind(batcher)};
  romlink.romlinkRun = run;
  var started = performance.now();
  var status = romlink.callMain(request.args);
  batcher.flush();
  var mainMs = performance.now() - started;
  var output = status === 0 && run.output !== null
      ? new Blob(run.output.pieces, {type: 'application/octet-stream'}) : null;
  postMessage({type: 'done', status: status, output: output, mainMs: mainMs});
  if (output !== null) postMessage(pictures(request, output));
}

onmessage = function (event) {
  build(event.data).catch(function (error) {
    postMessage({type: 'failed', reason: String(error)});
  });
};
