// The page's Web Worker: runs romlink's main() on the files the page
// sends, so that the page never waits on it. Every build gets a module
// instance of its own, so that no state of one run reaches the next; the
// next one is made as soon as a run starts, while the page is idle.
//
// This file follows protocol.js (RomlinkProtocol), the emscripten output
// (createRomlink) and the wasm bytes (ROMLINK_WASM, base64) in the one
// script the worker is made from. The worker reads none of the user's
// files itself: the page hands it the ROM and the list as bytes read at
// the click, and the parts as Files that romlink only slices.
(function () {
  'use strict';

  var P = RomlinkProtocol;
  // Compiled and instantiated synchronously, which a worker may do: WebKit
  // at times never settles the promise of an asynchronous compile made
  // in a worker, and the page then waits for romlink for ever.
  var compiledRomlink = new Promise(function (resolve) {
    resolve(new WebAssembly.Module(
        Uint8Array.from(atob(ROMLINK_WASM), function (c) { return c.charCodeAt(0); })));
  });
  var nextInstance = freshInstance().then(function (first) {
    warmUp(first);
    return freshInstance();
  });
  // The page shows when the first instance can run a build at once, or
  // why there will be none.
  nextInstance.then(function () { postMessage({type: P.READY}); }, function (error) {
    postMessage({type: P.FAILED, run: null, reason: String(error)});
  });

  function freshInstance() {
    var instance = compiledRomlink.then(function (compiled) {
      return new Promise(function (resolve, reject) {
        createRomlink({
          thisProgram: 'romlink',
          instantiateWasm: function (imports, done) {
            try {
              done(new WebAssembly.Instance(compiled, imports), compiled);
            } catch (error) {
              reject(error);
            }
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

  // A build of made-up files on an instance of its own, thrown away: the
  // engine compiles romlink's code fully only once it has run, and the
  // first build in a page took three to seven times as long as the next.
  function warmUp(instance) {
    var rows = 'offset,offset,value\n';
    for (var row = 0; row < 64; ++row) rows += row + ',' + row + ',' + row + '\n';
    instance[P.RUN_PROPERTY] = {
      files: new Map([['begin', new Uint8Array(64 * 1024)], ['rom', new Uint8Array(P.ROM_SIZE)],
                      ['end', new Uint8Array(1024)], ['list', new TextEncoder().encode(rows)]]),
      output: null,
      failure: null,
      write: function () {},
    };
    try {
      for (var run = 0; run < 3; ++run)
        instance.callMain(['--beg', 'begin', '--rom', 'rom', '--end', 'end', '--csv', 'list', 'out']);
    } catch (error) {
      // Only the builds that count report failures.
    }
  }

  // Console lines reach the page in order, a batch at a time: a patch list
  // of a million rows prints a million lines, one write each. Bytes of one
  // channel in a row are decoded together.
  function consoleBatcher(run) {
    // A name can begin with a byte order mark, and a line with that name.
    var decoders = {};
    decoders[P.STDOUT] = new TextDecoder('utf-8', {ignoreBOM: true});
    decoders[P.STDERR] = new TextDecoder('utf-8', {ignoreBOM: true});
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
        var last = this.take();
        if (last.length > 0) postMessage({type: P.CONSOLE, run: run, pieces: last});
      },
      // What is not yet posted, for the message that ends the run.
      take: function () {
        decodeRun();
        var taken = pieces;
        pieces = [];
        lastPost = performance.now();
        return taken;
      },
    };
  }

  async function build(request) {
    var batcher = consoleBatcher(request.run);
    var romlink = await nextInstance;
    nextInstance = freshInstance();
    var run = {files: new Map(request.files), output: null, failure: null,
               write: batcher.write.bind(batcher)};
    romlink[P.RUN_PROPERTY] = run;
    var started = performance.now();
    var status;
    try {
      status = romlink.callMain(request.args);
    } catch (error) {
      batcher.flush();  // what was printed before a trap is still shown
      throw error;
    }
    var mainMs = performance.now() - started;
    var output = status === 0 && run.output !== null
        ? new Blob(run.output.pieces, {type: 'application/octet-stream'}) : null;
    // The last lines come with the status, one message rather than two.
    postMessage({type: P.DONE, run: request.run, status: status, output: output,
                 failure: run.failure, mainMs: mainMs, pieces: batcher.take()});
  }

  self.onmessage = function (event) {
    if (event.data.type !== P.BUILD) return;
    build(event.data).catch(function (error) {
      postMessage({type: P.FAILED, run: event.data.run, reason: String(error)});
    });
  };
})();
