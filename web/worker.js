// The page's Web Worker: runs romlink's main() on the files the page
// sends, so that the page never waits on it. Every build gets a module
// instance of its own, so that no state of one run reaches the next; the
// next one is made as soon as a run starts, while the page is idle.
//
// This file follows the emscripten output (createRomlink) and the wasm
// bytes (ROMLINK_WASM, base64) in the one script the worker is made from.
(function () {
  'use strict';

  var compiledRomlink = WebAssembly.compile(
      Uint8Array.from(atob(ROMLINK_WASM), function (c) { return c.charCodeAt(0); }));
  var nextInstance = freshInstance();
  // The page shows when the first instance can run a build at once.
  nextInstance.then(function () { postMessage({type: 'ready'}); }, function () {});

  function freshInstance() {
    var instance = compiledRomlink.then(function (compiled) {
      return new Promise(function (resolve, reject) {
        createRomlink({
          thisProgram: 'romlink',
          instantiateWasm: function (imports, done) {
            WebAssembly.instantiate(compiled, imports).then(function (made) {
              done(made, compiled);
            }, reject);
            return {};
          },
          // Only the runtime's own failures (an abort) come this way;
          // romlink writes its lines through system.js.
          print: function (text) { console.log(text); },
          printErr: function (text) { console.error(text); },
        }).then(resolve, reject);
      });
    });
    // A failure shows when a build waits for this instance, not before.
    instance.catch(function () {});
    return instance;
  }

  // Console lines reach the page in order, a batch at a time: a patch list
  // of a million rows prints a million lines, one write each. Bytes of one
  // channel in a row are decoded together.
  function consoleBatcher(run) {
    // A name can begin with a byte order mark, and a line with that name.
    var decoders = {stdout: new TextDecoder('utf-8', {ignoreBOM: true}),
                    stderr: new TextDecoder('utf-8', {ignoreBOM: true})};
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
        if (pieces.length > 0) postMessage({type: 'console', run: run, pieces: pieces});
        pieces = [];
        lastPost = performance.now();
      },
    };
  }

  // A file changed or removed since it was picked must not pass for what
  // was picked: its first read fails, with the browser's reason. Chromium
  // reads a slice of a removed file as empty, without an error; reading the
  // whole file then fails at once. (A file that can still be read and gives
  // no first byte is empty now, so that read is never long.)
  function unreadable(request) {
    var reader = new FileReaderSync();
    for (var i = 0; i < request.files.length; ++i) {
      var name = request.files[i][0];
      var file = request.files[i][1];
      try {
        var length = reader.readAsArrayBuffer(file.slice(0, 1)).byteLength;
        if (length === Math.min(1, request.sizes[i])) continue;
        reader.readAsArrayBuffer(file);
        return {name: name, reason: 'it has changed since it was picked'};
      } catch (error) {
        return {name: name, reason: error.name + ': ' + error.message};
      }
    }
    return null;
  }

  function readBytes(blob, start, end) {
    return new Uint8Array(new FileReaderSync().readAsArrayBuffer(blob.slice(start, end)));
  }

  // What the page draws: the ROM before and after, and where it sits; null
  // where the ROM can no longer be read to show it.
  function pictures(request, output) {
    var files = new Map(request.files);
    var begin = files.get(request.named.begin).size;
    var end = request.named.end !== undefined ? files.get(request.named.end).size : 0;
    try {
      var rom = readBytes(files.get(request.named.rom), 0, 4096);
      return {
        layout: {begin: begin, rom: rom.length, end: end},
        oldRom: rom,
        newRom: readBytes(output, begin, begin + rom.length),
      };
    } catch (error) {
      return null;
    }
  }

  async function build(request) {
    var batcher = consoleBatcher(request.run);
    var refused = unreadable(request);
    if (refused !== null) {
      batcher.write('stderr', new TextEncoder().encode(
          'Unable to read file ' + refused.name + ': ' + refused.reason + '\n'));
      batcher.flush();
      postMessage({type: 'done', run: request.run, status: 1, output: null});
      return;
    }
    var romlink = await nextInstance;
    nextInstance = freshInstance();
    var run = {files: new Map(request.files), output: null, write: batcher.write.bind(batcher)};
    romlink.romlinkRun = run;
    var started = performance.now();
    var status;
    try {
      status = romlink.callMain(request.args);
    } finally {
      batcher.flush();  // what was printed before a trap is still shown
    }
    var mainMs = performance.now() - started;
    var output = status === 0 && run.output !== null
        ? new Blob(run.output.pieces, {type: 'application/octet-stream'}) : null;
    postMessage({type: 'done', run: request.run, status: status, output: output, mainMs: mainMs});
    var drawn = output !== null ? pictures(request, output) : null;
    if (drawn !== null) postMessage(Object.assign({type: 'pictures', run: request.run}, drawn));
  }

  self.onmessage = function (event) {
    build(event.data).catch(function (error) {
      postMessage({type: 'failed', run: event.data.run, reason: String(error)});
    });
  };
})();
