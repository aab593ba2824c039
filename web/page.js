// The page's driver: it gives the rows' files and the output name to
// romlink, run in a Web Worker, and shows what comes back. The rows
// (inputs.js), the results (console.js), the page's words for failures
// (explain.js) and the pictures (pictures.js) are scripts of their own;
// all are plain scripts rather than modules, since a page opened from
// disk may not load modules.
(function () {
  'use strict';

  var P = RomlinkProtocol;
  var inputs = RomlinkInputs;
  var results = RomlinkConsole;

  function $(id) { return document.getElementById(id); }

  var build = $('build');
  if (typeof WebAssembly !== 'object' || typeof Worker !== 'function') {
    $('no-webassembly').hidden = false;
    build.setAttribute('aria-disabled', 'true');
    return;
  }

  var outputName = $('output-name');
  var outputNameEdited = false;
  var worker = new Worker(URL.createObjectURL(
      new Blob([romlinkWorkerSource], {type: 'text/javascript'})));
  var running = null;  // the build under way: its number, clock and files
  var runs = 0;

  // "game.rom" with "emulator.exe" makes "game.exe": the ROM's name, with
  // the extension of the beginning part, which is what the output is.
  function defaultOutputName() {
    var rom = inputs.picked('--rom');
    if (rom === null) return '';
    var stem = rom.name.replace(/\.[^.]*$/, '') || rom.name;
    var begin = inputs.picked('--beg');
    var extension = begin !== null ? (begin.name.match(/\.[^.]*$/) || [''])[0] : '';
    var name = stem + extension;
    return name === rom.name ? stem + '.out' : name;
  }

  inputs.onChange(function () {
    if (!outputNameEdited) outputName.value = defaultOutputName();
  });
  outputName.addEventListener('input', function () {
    outputNameEdited = outputName.value !== '';
  });

  // --- Drops -------------------------------------------------------------

  function rowUnder(event) {
    return event.target.closest ? event.target.closest('.picker') : null;
  }

  function markDropTarget(row) {
    document.querySelectorAll('.picker.dropping').forEach(function (marked) {
      if (marked !== row) marked.classList.remove('dropping');
    });
    if (row !== null) row.classList.add('dropping');
    document.body.classList.toggle('dropping', row === null);
  }

  function endDrag() {
    markDropTarget(null);
    document.body.classList.remove('dropping');
  }

  document.addEventListener('dragover', function (event) {
    event.preventDefault();
    markDropTarget(rowUnder(event));
  });
  document.addEventListener('dragleave', function (event) {
    if (event.relatedTarget === null) endDrag();
  });
  document.addEventListener('drop', function (event) {
    event.preventDefault();
    endDrag();
    var row = rowUnder(event);
    inputs.droppedItems(event.dataTransfer).then(function (items) {
      $('drop-report').textContent =
          inputs.placeDropped(items, row !== null ? row.dataset.option : null);
    });
  });

  // --- A build -----------------------------------------------------------

  function setBusy(busy) {
    if (busy) {
      build.setAttribute('aria-disabled', 'true');
      document.body.setAttribute('aria-busy', 'true');
    } else {
      build.removeAttribute('aria-disabled');
      document.body.removeAttribute('aria-busy');
    }
    $('busy').hidden = !busy;
  }

  // romlink's arguments, as a user would type them: each file by its
  // name, and the output name last. What is not picked is not named, so
  // that romlink says what is missing.
  function startRun(gathered) {
    var args = [];
    var files = new Map();
    running.given = {};
    gathered.forEach(function (entry) {
      var option = entry[0];
      var name = entry[1];
      var held = entry[2];
      args.push(option, name);
      files.set(name, held.data);
      running.given[option] = {name: name, file: held.file, contents: held.contents};
    });
    if (running.outputName !== '') args.push(running.outputName);
    worker.postMessage({type: P.BUILD, run: running.run, args: args, files: Array.from(files)});
  }

  // Gives `element` focus and brings it into view, the exit status too
  // where both fit, so that the end of a build is where the user looks,
  // whatever the screen. The room around them is their scroll-margin.
  function bringToUser(element) {
    element.focus({preventScroll: true});
    results.status.scrollIntoView({block: 'nearest'});
    element.scrollIntoView({block: 'nearest'});
  }

  // The page's words beside romlink's lines: the failure on its row, and
  // what to pick where romlink printed its usage.
  function explain(failure) {
    var told = null;
    var words = failure !== null ? RomlinkExplain.explain(failure, running.given) : null;
    if (words !== null && inputs.byOption[failure.option].message.textContent === '') {
      told = inputs.byOption[failure.option];
      inputs.say(told, words);
    }
    var missing = RomlinkExplain.missing(inputs.rows);
    if (missing.length > 0) {
      missing.forEach(function (row) {
        if (row.message.textContent === '') inputs.say(row, 'Required: pick ' + row.what + '.');
      });
      results.tell('Pick the beginning part, the ROM and the list.');
      if (told === null) told = missing[0];
    }
    return told === null ? null : inputs.focusTarget(told);
  }

  function finish(status, output, failure) {
    results.endLines();
    if (output !== null) results.showDownload(output, running.outputName);
    results.showStatus('exit status ' + status);
    var wrong = explain(failure);
    document.body.dataset.buildMs = String(performance.now() - running.started);
    bringToUser(output !== null ? results.link : wrong !== null ? wrong : results.status);
    var ended = running;
    running = null;
    setBusy(false);
    if (output !== null) showPictures(ended, output);
  }

  // The picture of the ROM compares the bytes given to romlink with those
  // in its output, read back on this page.
  function showPictures(ended, output) {
    var begin = ended.given['--beg'].file.size;
    var end = ended.given['--end'] !== undefined ? ended.given['--end'].file.size : 0;
    var oldRom = ended.given['--rom'].contents.bytes;
    output.slice(begin, begin + oldRom.length).arrayBuffer().then(function (bytes) {
      if (running !== null || runs !== ended.run) return;
      RomlinkPictures.show({begin: begin, rom: oldRom.length, end: end}, oldRom,
                           new Uint8Array(bytes));
    }, function () {});
  }

  function refuse(refusal) {
    results.showStatus('Not built');
    inputs.say(refusal.row, refusal.text, refusal.pickAgain);
    document.body.dataset.buildMs = String(performance.now() - running.started);
    running = null;
    setBusy(false);
    bringToUser(inputs.focusTarget(refusal.row));
  }

  function stopped(reason) {
    results.tell(reason);
    results.showStatus('exit status unknown');
    running = null;
    setBusy(false);
    bringToUser(results.notice);
  }

  $('build-form').addEventListener('submit', function (event) {
    event.preventDefault();
    if (running !== null) return;
    var started = performance.now();
    results.clear();
    RomlinkPictures.hide();
    inputs.clearMessages();
    running = {run: ++runs, started: started, outputName: outputName.value};
    // Still focusable while it waits, so that keyboard users keep their place.
    setBusy(true);
    var run = running.run;
    inputs.gather().then(function (gathered) {
      if (running !== null && running.run === run) startRun(gathered);
    }, function (error) {
      if (running === null || running.run !== run) return;
      if (error instanceof inputs.Refusal) refuse(error);
      else stopped('The files could not be read: ' + error);
    });
  });

  // Only the build under way is shown: a message of an earlier one that
  // arrives late is dropped.
  worker.onmessage = function (event) {
    var message = event.data;
    if (message.type === P.READY) {
      document.body.dataset.ready = 'true';
      return;
    }
    if (message.type === P.FAILED && message.run === null) {
      results.tell('romlink could not start in this browser: ' + message.reason);
      return;
    }
    if (running === null || message.run !== running.run) return;
    if (message.type === P.CONSOLE) {
      results.add(message.pieces);
    } else if (message.type === P.DONE) {
      results.add(message.pieces);
      document.body.dataset.mainMs = String(message.mainMs);
      finish(message.status, message.output, message.failure);
    } else if (message.type === P.FAILED) {
      stopped('The build stopped: ' + message.reason);
    }
  };
  worker.onerror = function (event) {
    if (running !== null) stopped('romlink could not run in this browser: ' + event.message);
    else results.tell('romlink could not start in this browser: ' + event.message);
  };
})();
