// The page around romlink: it gathers the files and the output name into
// romlink's arguments, runs romlink in a Web Worker, and shows its lines,
// its exit status, its output as a download, and pictures of the ROM and
// of the output's layout. A plain script rather than a module, since a
// page opened from disk may not load modules.
(function () {
  'use strict';

  var ROM_SIZE = 4096;
  var GRID = 64;
  var CELL = 8;

  function $(id) { return document.getElementById(id); }

  if (typeof WebAssembly !== 'object' || typeof Worker !== 'function') {
    $('no-webassembly').hidden = false;
    $('build').setAttribute('aria-disabled', 'true');
    return;
  }

  var pickers = {
    '--beg': $('pick-beg'),
    '--rom': $('pick-rom'),
    '--end': $('pick-end'),
    '--csv': $('pick-csv'),
  };
  var outputName = $('output-name');
  var outputNameEdited = false;
  var worker = new Worker(URL.createObjectURL(
      new Blob([romlinkWorkerSource], {type: 'text/javascript'})));
  var running = null;  // the build under way: its number, console state and clock
  var runs = 0;
  var shownRun = 0;  // the build whose results are on the page
  var downloadUrl = null;

  function pickedFile(option) {
    var files = pickers[option].files;
    return files.length > 0 ? files[0] : null;
  }

  // "game.rom" with "emulator.exe" makes "game.exe": the ROM's name, with
  // the extension of the beginning part, which is what the output is.
  function defaultOutputName() {
    var rom = pickedFile('--rom');
    if (rom === null) return '';
    var stem = rom.name.replace(/\.[^.]*$/, '') || rom.name;
    var begin = pickedFile('--beg');
    var extension = begin !== null ? (begin.name.match(/\.[^.]*$/) || [''])[0] : '';
    var name = stem + extension;
    return name === rom.name ? stem + '.out' : name;
  }

  // Each file's size as it was picked: Chromium looks at a file's size
  // only when first asked, so a file removed before then would pass for
  // an empty one. The worker checks each file against it.
  var pickedSizes = new WeakMap();

  function filesChanged() {
    Object.keys(pickers).forEach(function (option) {
      var file = pickedFile(option);
      if (file !== null && !pickedSizes.has(file)) pickedSizes.set(file, file.size);
    });
    if (!outputNameEdited) outputName.value = defaultOutputName();
  }

  Object.keys(pickers).forEach(function (option) {
    pickers[option].addEventListener('change', filesChanged);
  });
  outputName.addEventListener('input', function () {
    outputNameEdited = outputName.value !== '';
  });
  document.querySelectorAll('button.clear').forEach(function (button) {
    button.addEventListener('click', function () {
      $(button.dataset.for).value = '';
      filesChanged();
    });
  });

  // Dropped files are only ever read as bytes by romlink; their names are
  // shown as text.
  function putFile(picker, file) {
    var transfer = new DataTransfer();
    transfer.items.add(file);
    picker.files = transfer.files;
  }

  // A file dropped away from the rows goes where it fits: a .csv name to
  // the patch list, 4096 bytes to the ROM, anything else to the first free
  // part.
  function placeDropped(file) {
    if (/\.csv$/i.test(file.name)) return pickers['--csv'];
    if (file.size === ROM_SIZE && pickedFile('--rom') === null) return pickers['--rom'];
    if (pickedFile('--beg') === null) return pickers['--beg'];
    return pickers['--end'];
  }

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

  document.addEventListener('dragover', function (event) {
    event.preventDefault();
    markDropTarget(rowUnder(event));
  });
  document.addEventListener('dragleave', function (event) {
    if (event.relatedTarget === null) {
      markDropTarget(null);
      document.body.classList.remove('dropping');
    }
  });
  document.addEventListener('drop', function (event) {
    event.preventDefault();
    markDropTarget(null);
    document.body.classList.remove('dropping');
    var row = rowUnder(event);
    var files = Array.from(event.dataTransfer.files);
    files.forEach(function (file, index) {
      var picker = row !== null && index === 0
          ? pickers[row.dataset.option] : placeDropped(file);
      putFile(picker, file);
    });
    filesChanged();
  });

  // romlink's arguments, as a user would type them: each picked file by
  // its name, and the output name last. What is not picked is not named,
  // so that romlink says what is missing.
  function buildRequest() {
    var args = [];
    var files = new Map();
    var named = {};
    var keys = {'--beg': 'begin', '--rom': 'rom', '--end': 'end', '--csv': 'csv'};
    for (var option of Object.keys(pickers)) {
      var file = pickedFile(option);
      if (file === null) continue;
      // Each picker gives a File of its own, even for the same file.
      var known = files.get(file.name);
      if (known !== undefined && (known.size !== file.size ||
                                  known.lastModified !== file.lastModified)) {
        return {clash: file.name};
      }
      files.set(file.name, file);
      named[keys[option]] = file.name;
      args.push(option, file.name);
    }
    if (outputName.value !== '') args.push(outputName.value);
    var sizes = Array.from(files, function (entry) {
      return pickedSizes.has(entry[1]) ? pickedSizes.get(entry[1]) : entry[1].size;
    });
    return {args: args, files: Array.from(files), sizes: sizes, named: named};
  }

  function clearResults() {
    shownRun = 0;
    $('console').replaceChildren();
    $('exit-status').textContent = '';
    $('notice').textContent = '';
    $('download-line').hidden = true;
    $('pictures').hidden = true;
    if (downloadUrl !== null) URL.revokeObjectURL(downloadUrl);
    downloadUrl = null;
  }

  $('build-form').addEventListener('submit', function (event) {
    event.preventDefault();
    if (running !== null) return;
    var started = performance.now();
    clearResults();
    var request = buildRequest();
    if (request.clash !== undefined) {
      $('notice').textContent = 'Two different files are both named "' + request.clash +
          '", and romlink takes files by name: rename one of them.';
      return;
    }
    request.run = ++runs;
    running = {run: request.run, started: started, partial: {stdout: '', stderr: ''},
               outputName: outputName.value};
    // Still focusable while it waits, so that keyboard users keep their place.
    $('build').setAttribute('aria-disabled', 'true');
    $('busy').hidden = false;
    document.body.setAttribute('aria-busy', 'true');
    worker.postMessage(request);
  });

  // A line is shown whole up to this many characters: the browser cannot
  // lay out a line of a hundred million (a patch-list cell of spaces, say,
  // echoed in a progress line) and ends the page instead.
  var LONGEST_LINE_SHOWN = 1000000;

  function addLine(channel, text) {
    var line = document.createElement('div');
    line.dataset.channel = channel;
    line.textContent = text.length <= LONGEST_LINE_SHOWN ? text
        : text.slice(0, LONGEST_LINE_SHOWN) + ' [… ' + (text.length - LONGEST_LINE_SHOWN) +
          ' more characters not shown]';
    return line;
  }

  // Each batch of lines goes into a block of its own that the browser lays
  // out only while it is in view: a long patch list prints a line per
  // row, and laying out hundreds of thousands of lines again for every
  // batch took the page half a minute.
  var LINES_PER_BLOCK = 500;

  function showConsole(pieces) {
    var log = $('console');
    var blocks = document.createDocumentFragment();
    var block = null;
    pieces.forEach(function (piece) {
      var channel = piece[0];
      var parts = (running.partial[channel] + piece[1]).split('\n');
      running.partial[channel] = parts.pop();
      parts.forEach(function (text) {
        if (block === null || block.childElementCount === LINES_PER_BLOCK) {
          block = document.createElement('div');
          block.className = 'lines';
          blocks.appendChild(block);
        }
        block.appendChild(addLine(channel, text));
      });
    });
    blocks.childNodes.forEach(function (full) {
      full.style.containIntrinsicSize = 'auto ' + (full.childElementCount * 1.4) + 'em';
    });
    log.appendChild(blocks);
    log.scrollTop = log.scrollHeight;
  }

  function finish(status, output) {
    if (running === null) return;
    // A last line without its newline is still shown.
    ['stdout', 'stderr'].forEach(function (channel) {
      if (running.partial[channel] !== '')
        $('console').appendChild(addLine(channel, running.partial[channel]));
    });
    if (output !== null) {
      downloadUrl = URL.createObjectURL(output);
      var link = $('download');
      link.href = downloadUrl;
      link.download = running.outputName;
      link.textContent = 'Download ' + running.outputName + ' (' + output.size + ' bytes)';
      $('download-line').hidden = false;
    }
    $('exit-status').textContent = 'exit status ' + status;
    shownRun = running.run;
    document.body.dataset.buildMs = String(performance.now() - running.started);
    running = null;
    $('build').removeAttribute('aria-disabled');
    $('busy').hidden = true;
    document.body.removeAttribute('aria-busy');
  }

  // Only the build under way is shown: a message of an earlier one that
  // arrives late is dropped.
  worker.onmessage = function (event) {
    var message = event.data;
    if (message.type === 'ready') {
      document.body.dataset.ready = 'true';
      return;
    }
    if (message.type === 'pictures') {
      // Drawn after the status, unless the results have been cleared since.
      if (message.run === shownRun) showPictures(message);
      return;
    }
    if (running === null || message.run !== running.run) return;
    if (message.type === 'console') {
      showConsole(message.pieces);
    } else if (message.type === 'done') {
      document.body.dataset.mainMs = String(message.mainMs);
      finish(message.status, message.output);
    } else if (message.type === 'failed') {
      $('notice').textContent = 'The build stopped: ' + message.reason;
      finish('unknown', null);
    }
  };
  worker.onerror = function (event) {
    $('notice').textContent = 'romlink could not run in this browser: ' + event.message;
    finish('unknown', null);
  };

  // The pictures: where the ROM sits in the output, and its bytes.
  var grid = $('rom-grid');
  var roms = null;
  var cursor = 0;

  function hex(value, digits) {
    return '0x' + value.toString(16).toUpperCase().padStart(digits, '0');
  }

  function describeCell(offset) {
    var before = roms.oldRom[offset];
    var after = roms.newRom[offset];
    return 'Offset ' + offset + ' (' + hex(offset, 3) + '): ' +
        (before === after ? hex(before, 2) + ', unchanged'
                          : hex(before, 2) + ' before, ' + hex(after, 2) + ' after');
  }

  function drawGrid() {
    var context = grid.getContext('2d');
    context.clearRect(0, 0, grid.width, grid.height);
    for (var offset = 0; offset < ROM_SIZE; ++offset) {
      var x = (offset % GRID) * CELL;
      var y = Math.floor(offset / GRID) * CELL;
      var shade = 255 - roms.newRom[offset];
      context.fillStyle = 'rgb(' + shade + ',' + shade + ',' + shade + ')';
      context.fillRect(x + 1, y + 1, CELL - 1, CELL - 1);
      if (roms.oldRom[offset] !== roms.newRom[offset]) {
        context.strokeStyle = '#e00';
        context.strokeRect(x + 1.5, y + 1.5, CELL - 2, CELL - 2);
      }
    }
    if (document.activeElement === grid) {
      context.strokeStyle = '#36c';
      context.lineWidth = 2;
      context.strokeRect((cursor % GRID) * CELL + 1, Math.floor(cursor / GRID) * CELL + 1,
          CELL, CELL);
      context.lineWidth = 1;
    }
  }

  function pointAt(offset) {
    cursor = offset;
    $('cell-info').textContent = describeCell(offset);
    drawGrid();
  }

  grid.addEventListener('mousemove', function (event) {
    if (roms === null) return;
    var box = grid.getBoundingClientRect();
    var column = Math.floor((event.clientX - box.left) / box.width * GRID);
    var row = Math.floor((event.clientY - box.top) / box.height * GRID);
    if (column >= 0 && column < GRID && row >= 0 && row < GRID) pointAt(row * GRID + column);
  });
  grid.addEventListener('focus', function () { if (roms !== null) pointAt(cursor); });
  grid.addEventListener('blur', function () { if (roms !== null) drawGrid(); });
  grid.addEventListener('keydown', function (event) {
    var moves = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -GRID, ArrowDown: GRID,
                 Home: -(cursor % GRID), End: GRID - 1 - cursor % GRID};
    if (roms === null || !(event.key in moves)) return;
    event.preventDefault();
    pointAt(Math.min(ROM_SIZE - 1, Math.max(0, cursor + moves[event.key])));
  });

  function showPictures(message) {
    roms = message;
    var layout = message.layout;
    var bar = $('layout-bar');
    bar.querySelector('.begin').style.flexGrow = String(layout.begin);
    bar.querySelector('.rom').style.flexGrow = String(layout.rom);
    bar.querySelector('.end').style.flexGrow = String(layout.end);
    bar.querySelector('.end').hidden = layout.end === 0;
    $('layout-text').textContent = 'Beginning part: ' + layout.begin + ' bytes. ROM: ' +
        layout.rom + ' bytes, from byte offset ' + layout.begin + '. Ending part: ' +
        layout.end + ' bytes. Total: ' + (layout.begin + layout.rom + layout.end) + ' bytes.';
    $('pictures').hidden = false;
    cursor = 0;
    $('cell-info').textContent = '';
    drawGrid();
  }
})();
