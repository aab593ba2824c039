// The four input rows: what each holds, how it was picked, and what it
// holds now. romlink on the command line reads every file as it is when
// it runs; the page does the same, or refuses plainly:
// - a file picked through the browser's file handles (Chromium's
//   showOpenFilePicker, or a drop that gives a handle), or one whose
//   input gives an entry to read it by (WebKit), is read anew at each
//   build, so an edited list simply builds again;
// - a file picked any other way is only a snapshot the browser took, and
//   browsers differ on what they do once the file changes (Chromium
//   refuses to read it, Firefox reads the new bytes up to the old size).
//   So the page keeps what it saw at the pick (the whole ROM and list, a
//   part's size and samples of its bytes) and refuses a build whose files
//   no longer match it, with a one-click way to pick the file again.
var RomlinkInputs = (function () {
  'use strict';

  var ROM_SIZE = RomlinkProtocol.ROM_SIZE;
  // A part is compared by this many samples of this many bytes, spread
  // from its first byte to its last.
  var SAMPLES = 9;
  var SAMPLE_BYTES = 4096;
  // Two files of one name are compared a piece of this size at a time.
  var COMPARED_AT_ONCE = 16 * 1024 * 1024;

  // A row is known by its option; its elements' ids end in the option's
  // name (pick-beg, message-beg for --beg).
  function Row(option, what, required, whole) {
    var key = option.slice(2);
    this.option = option;
    this.what = what;  // in words, for the page's messages
    this.required = required;
    this.whole = whole;  // kept whole (the ROM, the list) rather than sampled
    this.input = document.getElementById('pick-' + key);
    this.element = this.input.closest('.picker');
    this.message = document.getElementById('message-' + key);
    this.file = null;
    this.handle = null;  // a FileSystemFileHandle, or an entry of the input
    this.seen = null;  // a promise of what the file held when picked
    this.entryChecked = Promise.resolve();  // settles once an entry is taken or not
  }

  var rows = [
    new Row('--beg', 'the beginning part', true, false),
    new Row('--rom', 'the ROM image', true, true),
    new Row('--end', 'the ending part', false, false),
    new Row('--csv', 'the patch list', true, true),
  ];
  var byOption = {};
  rows.forEach(function (row) { byOption[row.option] = row; });
  var listeners = [];

  function changed() {
    listeners.forEach(function (listener) { listener(); });
  }

  // A refusal: the build does not start, and the row says why.
  function Refusal(row, text, pickAgain) {
    this.row = row;
    this.text = text;
    this.pickAgain = pickAgain;
  }

  // --- What a row says ---------------------------------------------------

  function say(row, text, pickAgain) {
    var message = row.message;
    message.replaceChildren();
    row.input.removeAttribute('aria-invalid');
    if (!text) return;
    message.append(text);
    if (pickAgain) {
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'pick-again';
      button.textContent = 'Pick ' + row.file.name + ' again';
      // Emptied first: a browser tells of a pick only when it differs
      // from the last, and this one is of the same file.
      button.addEventListener('click', function () {
        row.input.value = '';
        row.input.click();
      });
      message.append(' ', button);
    }
    row.input.setAttribute('aria-invalid', 'true');
  }

  function clearMessages() {
    rows.forEach(function (row) { say(row, ''); });
  }

  // The first thing a user should see of a row's trouble: its button
  // where it has one, else the message.
  function focusTarget(row) {
    return row.message.querySelector('button') || row.message;
  }

  function romSizeWords(size) {
    return 'is ' + size + (size === 1 ? ' byte' : ' bytes') + '; a ROM image must be exactly ' +
        ROM_SIZE + ' bytes.';
  }

  // --- Picking -----------------------------------------------------------

  function readBytes(blob, start, end) {
    return blob.slice(start, end).arrayBuffer().then(function (buffer) {
      return new Uint8Array(buffer);
    });
  }

  function samplePlaces(size) {
    var places = [];
    var last = Math.max(0, size - SAMPLE_BYTES);
    for (var i = 0; i < SAMPLES; ++i) places.push(Math.floor(last * i / (SAMPLES - 1)));
    return places.filter(function (place, index) { return places.indexOf(place) === index; });
  }

  // What a file holds: the whole of a list, a ROM's bytes up to one past
  // its size (enough for romlink to tell a wrong size), or a part's size
  // and samples. A whole File is read unsliced: Firefox then reads the
  // file as it is now, to its end, where a slice stops at the size the
  // file had when picked.
  function contentsOf(row, file) {
    if (row.whole) {
      var limit = row.option === '--rom' ? ROM_SIZE + 1 : Infinity;
      var read = file.size <= limit
          ? file.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); })
          : readBytes(file, 0, limit);
      return read.then(function (bytes) {
        return {size: file.size, bytes: bytes.length > limit ? bytes.subarray(0, limit) : bytes};
      });
    }
    // All samples in one read: the browser serves reads of a file one
    // after another, and twenty small ones at the click took longer than
    // romlink's whole run.
    var samples = samplePlaces(file.size).map(function (place) {
      return file.slice(place, place + SAMPLE_BYTES);
    });
    return new Blob(samples).arrayBuffer().then(function (buffer) {
      return {size: file.size, samples: new Uint8Array(buffer)};
    });
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  function sameContents(a, b) {
    return a.size === b.size &&
        sameBytes(a.bytes !== undefined ? a.bytes : a.samples,
                  b.bytes !== undefined ? b.bytes : b.samples);
  }

  function showPicked(row) {
    say(row, '');
    if (row.option === '--rom' && row.file !== null && row.file.size !== ROM_SIZE)
      say(row, row.file.name + ' ' + romSizeWords(row.file.size));
  }

  // Takes `file` (and its handle, where the browser gave one) for `row`.
  function take(row, file, handle) {
    row.file = file;
    row.handle = handle || null;
    row.seen = null;
    if (file !== null) {
      row.seen = contentsOf(row, file);
      row.seen.catch(function () {});  // a failure counts at the build
      if (row.input.files[0] !== file) {
        var transfer = new DataTransfer();
        transfer.items.add(file);
        row.input.files = transfer.files;
      }
    } else {
      row.input.value = '';
    }
    showPicked(row);
    changed();
  }

  function takeHandle(row, handle) {
    return handle.getFile().then(function (file) { take(row, file, handle); });
  }

  // The file as it is now, through its handle or entry.
  function fileNow(handle) {
    if (typeof handle.getFile === 'function') return handle.getFile();
    return new Promise(function (resolve, reject) { handle.file(resolve, reject); });
  }

  // Reads the row's file anew at each build through the entry WebKit
  // gives its input, once that entry is seen to hold what was picked: an
  // input picked again can keep the entry of the file it held before.
  function useEntryOf(row, file) {
    var entries = row.input.webkitEntries;
    if (!entries || entries.length !== 1 || !entries[0].isFile) return;
    var entry = entries[0];
    row.entryChecked = Promise.all([row.seen, fileNow(entry).then(function (now) {
      return now.name === file.name ? contentsOf(row, now) : null;
    })]).then(function (both) {
      if (row.file === file && both[1] !== null && sameContents(both[0], both[1]))
        row.handle = entry;
    }, function () {});
  }

  // Where the browser offers file handles, the file input opens the
  // browser's own picker instead, so that the page keeps a handle. Where
  // that picker is refused (a policy, a frame that may not use it), the
  // input's own dialog opens from then on.
  var handlesRefused = false;

  function pickWithHandle(row, event) {
    if (handlesRefused) return;
    event.preventDefault();
    window.showOpenFilePicker().then(function (handles) {
      return takeHandle(row, handles[0]);
    }).catch(function (error) {
      if (error.name === 'AbortError') return;
      handlesRefused = true;
      say(row, 'This browser would not open its file picker (' + error.name + '): choose the ' +
          'file again to use the plain one. A file picked that way is not read anew; pick it ' +
          'again after changing it.');
    });
  }

  rows.forEach(function (row) {
    row.input.addEventListener('change', function () {
      var file = row.input.files.length > 0 ? row.input.files[0] : null;
      take(row, file, null);
      if (file !== null) useEntryOf(row, file);
    });
    if (typeof window.showOpenFilePicker === 'function')
      row.input.addEventListener('click', function (event) { pickWithHandle(row, event); });
  });
  document.querySelectorAll('button.clear').forEach(function (button) {
    button.addEventListener('click', function () {
      take(byOption[button.closest('.picker').dataset.option], null, null);
    });
  });

  // --- Drops -------------------------------------------------------------

  // A file dropped away from the rows goes where it fits: a .csv name to
  // the patch list, a ROM-sized file to the ROM, anything else to the
  // first free part.
  function placeFor(file, taken) {
    function free(option) { return byOption[option].file === null && !taken.has(option); }
    if (/\.csv$/i.test(file.name)) return '--csv';
    if (file.size === ROM_SIZE && free('--rom')) return '--rom';
    if (free('--beg')) return '--beg';
    return '--end';
  }

  // Places dropped `items` ([{file, handle}]) and says where each went.
  // On a row (`option`), only the first is taken; the others are named as
  // left out.
  function placeDropped(items, option) {
    var taken = new Map();
    var left = [];
    items.forEach(function (item, index) {
      if (option !== null && index > 0) {
        left.push(item.file.name);
        return;
      }
      taken.set(option !== null ? option : placeFor(item.file, taken), item);
    });
    taken.forEach(function (item, where) { take(byOption[where], item.file, item.handle); });
    var words = Array.from(taken, function (entry) {
      return entry[1].file.name + ' → ' + entry[0] + ' (' + byOption[entry[0]].what + ')';
    });
    var report = words.length > 0 ? 'Dropped: ' + words.join('; ') + '.' : '';
    if (left.length > 0)
      report += ' Not used: ' + left.join(', ') + ' (a row takes one file; drop the others ' +
          'elsewhere on the page or onto their own rows).';
    return report.trim();
  }

  // The dropped files and, where the browser gives them, their handles.
  // The handles must be asked for before the drop event returns.
  function droppedItems(transfer) {
    var files = Array.from(transfer.files);
    var items = Array.from(transfer.items || []).filter(function (item) {
      return item.kind === 'file';
    });
    var handles = items.length === files.length && items.length > 0 &&
        typeof items[0].getAsFileSystemHandle === 'function'
        ? items.map(function (item) {
          try {
            return item.getAsFileSystemHandle().catch(function () { return null; });
          } catch (error) {
            return Promise.resolve(null);  // a drop the browser made no handle for
          }
        })
        : files.map(function () { return Promise.resolve(null); });
    return Promise.all(handles).then(function (resolved) {
      return Promise.all(files.map(function (file, i) {
        var handle = resolved[i];
        if (!handle || handle.kind !== 'file') return {file: file, handle: null};
        return handle.getFile().then(function (fresh) {
          return {file: fresh, handle: handle};
        }, function () { return {file: file, handle: null}; });
      }));
    });
  }

  // --- At the build ------------------------------------------------------

  // Why a file cannot be read, in a user's words: what browsers say of a
  // changed or removed file speaks of permissions.
  function whyUnreadable(file, error) {
    if (error && ['NotFoundError', 'NotReadableError', 'AbortError'].indexOf(error.name) >= 0)
      return file.name + ' has changed since it was picked, or was moved or removed: pick it ' +
          'again to build with it as it is now.';
    return file.name + ' can no longer be read (' +
        (error && error.name ? error.name + ': ' + error.message : String(error)) +
        '): pick it again.';
  }

  // What `row` holds at the click: {file, data, contents}, the data being
  // what romlink is to read. Throws a Refusal where that is not what was
  // picked.
  async function current(row) {
    await row.entryChecked;
    var file = row.file;
    var contents;
    if (row.handle !== null) {
      try {
        file = await fileNow(row.handle);
        contents = await contentsOf(row, file);
      } catch (error) {
        throw new Refusal(row, whyUnreadable(row.file, error), true);
      }
      row.file = file;
      row.seen = Promise.resolve(contents);
      showPicked(row);
    } else {
      var seen;
      try {
        seen = await row.seen;
        contents = await contentsOf(row, file);
      } catch (error) {
        throw new Refusal(row, whyUnreadable(file, error), true);
      }
      if (!sameContents(seen, contents)) {
        throw new Refusal(row, file.name + ' has changed since it was picked: pick it again ' +
            'to build with it as it is now.', true);
      }
    }
    // Bytes rather than a Blob of them: a worker of a page opened from
    // disk may not read a Blob the page made (WebKit).
    var data = row.whole ? contents.bytes : file;
    return {file: file, data: data, contents: contents};
  }

  async function sameWholeFiles(a, b) {
    for (var at = 0; at < a.size; at += COMPARED_AT_ONCE) {
      var pieces = await Promise.all([readBytes(a, at, at + COMPARED_AT_ONCE),
                                      readBytes(b, at, at + COMPARED_AT_ONCE)]);
      if (!sameBytes(pieces[0], pieces[1])) return false;
    }
    return true;
  }

  // Whether two rows of one name hold one file. romlink takes files by
  // name, so two different files of one name cannot both be given to it.
  async function holdOneFile(first, second, a, b) {
    if (first.handle !== null && second.handle !== null &&
        typeof first.handle.isSameEntry === 'function' &&
        typeof second.handle.isSameEntry === 'function')
      return first.handle.isSameEntry(second.handle);
    if (a.file === b.file) return true;
    if (a.file.size !== b.file.size || a.file.lastModified !== b.file.lastModified) return false;
    // Two picks of one file look alike; so can two files. Only the same
    // bytes make them interchangeable.
    try {
      return await sameWholeFiles(a.file, b.file);
    } catch (error) {
      return false;
    }
  }

  // What romlink is to be given for a build: the arguments' files, in
  // the rows' order, as [option, name, {file, data, contents}]. Throws a
  // Refusal where a row cannot be built from.
  async function gather() {
    var picked = rows.filter(function (row) { return row.file !== null; });
    var held = await Promise.all(picked.map(current));
    var gathered = [];
    var byName = new Map();
    for (var i = 0; i < picked.length; ++i) {
      var name = held[i].file.name;
      var earlier = byName.get(name);
      if (earlier !== undefined &&
          !(await holdOneFile(earlier.row, picked[i], earlier.held, held[i]))) {
        throw new Refusal(picked[i], 'Two different files are both named "' + name + '" (' +
            earlier.row.option + ' and ' + picked[i].option + '), and romlink takes files by ' +
            'name: rename one of them.', false);
      }
      if (earlier === undefined) byName.set(name, {row: picked[i], held: held[i]});
      gathered.push([picked[i].option, name,
                     earlier !== undefined ? earlier.held : held[i]]);
    }
    return gathered;
  }

  return {
    rows: rows,
    byOption: byOption,
    Refusal: Refusal,
    onChange: function (listener) { listeners.push(listener); },
    picked: function (option) { return byOption[option].file; },
    say: say,
    clearMessages: clearMessages,
    focusTarget: focusTarget,
    romSizeWords: romSizeWords,
    placeDropped: function (items, option) { return placeDropped(items, option); },
    droppedItems: droppedItems,
    gather: gather,
  };
})();
