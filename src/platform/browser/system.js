// The system beneath the browser build, as an emscripten JavaScript
// library. A run's files are Blobs, or bytes (a Uint8Array), that the
// worker names in the run it hands
// over (RomlinkProtocol.RUN_PROPERTY of the module, declared in the page's
// protocol.js); its console lines, its output and its failure go back the
// same way.
// Nothing here reads more of a file than romlink asks for: a part is
// copied into the output as a slice of its File, so a part of gigabytes
// is neither read nor held.
//
// Failures are the negative numbers of romlinkFailures, a library the
// build makes from cmake/shared_constants.cmake, where each stands for an
// error number.

mergeInto(LibraryManager.library, {
  $romlinkRun: function () {
    return Module[RomlinkProtocol.RUN_PROPERTY];
  },

  $romlinkLength: function (file) {
    return file instanceof Uint8Array ? file.length : file.size;
  },

  $romlinkDescriptors: {
    // Descriptor numbers start after the three standard ones.
    next: 3,
    open: {},
    add: function (entry) {
      var fd = romlinkDescriptors.next++;
      romlinkDescriptors.open[fd] = entry;
      return fd;
    },
    get: function (fd) {
      return romlinkDescriptors.open[fd];
    },
  },

  romlink_open_input__deps: ['$romlinkDescriptors', '$romlinkFailures', '$romlinkRun'],
  romlink_open_input: function (path) {
    var file = romlinkRun().files.get(UTF8ToString(path));
    if (file === undefined) return romlinkFailures.NO_SUCH_FILE;
    return romlinkDescriptors.add({file: file, position: 0});
  },

  romlink_open_output__deps: ['$romlinkDescriptors', '$romlinkRun'],
  romlink_open_output: function (path) {
    var output = {name: UTF8ToString(path), pieces: []};
    romlinkRun().output = output;
    return romlinkDescriptors.add({output: output});
  },

  // Reads synchronously, which only a worker may: the page runs romlink
  // in one.
  romlink_read__deps: ['$romlinkDescriptors', '$romlinkFailures', '$romlinkLength'],
  romlink_read: function (fd, buffer, room) {
    var entry = romlinkDescriptors.get(fd);
    if (entry === undefined || entry.file === undefined) return romlinkFailures.BAD_DESCRIPTOR;
    var end = Math.min(romlinkLength(entry.file), entry.position + room);
    if (end <= entry.position) return 0;
    var bytes;
    if (entry.file instanceof Uint8Array) {
      bytes = entry.file.subarray(entry.position, end);
    } else {
      try {
        bytes = new FileReaderSync().readAsArrayBuffer(entry.file.slice(entry.position, end));
      } catch (error) {
        return romlinkFailures.UNREADABLE;
      }
    }
    HEAPU8.set(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), buffer);
    entry.position += bytes.byteLength;
    return bytes.byteLength;
  },

  romlink_write__deps: ['$romlinkDescriptors', '$romlinkFailures', '$romlinkRun'],
  romlink_write: function (fd, bytes, length) {
    var run = romlinkRun();
    if (fd === 1 || fd === 2) {
      run.write(fd === 1 ? RomlinkProtocol.STDOUT : RomlinkProtocol.STDERR, HEAPU8.slice(bytes, bytes + length));
      return 0;
    }
    var entry = romlinkDescriptors.get(fd);
    if (entry === undefined || entry.output === undefined) return romlinkFailures.BAD_DESCRIPTOR;
    entry.output.pieces.push(HEAPU8.slice(bytes, bytes + length));
    return 0;
  },

  romlink_size__deps: ['$romlinkDescriptors', '$romlinkLength'],
  romlink_size: function (fd) {
    var entry = romlinkDescriptors.get(fd);
    if (entry === undefined || entry.file === undefined) return -1;
    return romlinkLength(entry.file);
  },

  // The output takes a slice of the part's File, which costs nothing until
  // the download reads it. The page has checked at the click that the file
  // is still what was picked; a worker may not be allowed to read the
  // File at all (WebKit, on a page opened from disk), only to slice it.
  romlink_copy__deps: ['$romlinkDescriptors', '$romlinkFailures', '$romlinkLength'],
  romlink_copy: function (from, length, to) {
    var source = romlinkDescriptors.get(from);
    var target = romlinkDescriptors.get(to);
    if (source === undefined || source.file === undefined ||
        target === undefined || target.output === undefined)
      return romlinkFailures.BAD_DESCRIPTOR;
    if (romlinkLength(source.file) < length) return romlinkFailures.SOURCE_SHORTENED;
    if (length === 0) return 0;
    target.output.pieces.push(source.file.slice(0, length));
    return 0;
  },

  romlink_same_file__deps: ['$romlinkDescriptors'],
  romlink_same_file: function (a, b) {
    var first = romlinkDescriptors.get(a);
    var second = romlinkDescriptors.get(b);
    return first !== undefined && second !== undefined &&
        first.file !== undefined && first.file === second.file;
  },

  // romlink stops at its first failure, so a run has one at most.
  romlink_report_failure__deps: ['$romlinkRun'],
  romlink_report_failure: function (kind, option, line, firstOffset, secondOffset, error) {
    romlinkRun().failure = {kind: UTF8ToString(kind), option: UTF8ToString(option), line: line,
                            offsets: [firstOffset, secondOffset], error: UTF8ToString(error)};
  },

  romlink_close__deps: ['$romlinkDescriptors', '$romlinkFailures'],
  romlink_close: function (fd) {
    if (romlinkDescriptors.get(fd) === undefined) return romlinkFailures.BAD_DESCRIPTOR;
    delete romlinkDescriptors.open[fd];
    return 0;
  },
});
