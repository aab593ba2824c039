// The results of a build: romlink's lines exactly as it printed them, its
// exit status, the download, and the page's own words beside them.
var RomlinkConsole = (function () {
  'use strict';

  var log = document.getElementById('console');
  var status = document.getElementById('exit-status');
  var notice = document.getElementById('notice');
  var downloadLine = document.getElementById('download-line');
  var link = document.getElementById('download');
  var downloadUrl = null;
  var partial = {};

  // A line is shown whole up to this many characters: the browser cannot
  // lay out a line of a hundred million (a patch-list cell of spaces, say,
  // echoed in a progress line) and ends the page instead.
  var LONGEST_LINE_SHOWN = 1000000;
  // Each batch of lines goes into a block of its own that the browser lays
  // out only while it is in view: a long patch list prints a line per
  // row, and laying out hundreds of thousands of lines again for every
  // batch took the page half a minute.
  var LINES_PER_BLOCK = 500;

  function lineElement(channel, text) {
    var line = document.createElement('div');
    line.dataset.channel = channel;
    line.textContent = text.length <= LONGEST_LINE_SHOWN ? text
        : text.slice(0, LONGEST_LINE_SHOWN) + ' [… ' + (text.length - LONGEST_LINE_SHOWN) +
          ' more characters not shown]';
    return line;
  }

  function clear() {
    log.replaceChildren();
    status.textContent = '';
    notice.replaceChildren();
    downloadLine.hidden = true;
    if (downloadUrl !== null) URL.revokeObjectURL(downloadUrl);
    downloadUrl = null;
    partial = {};
    partial[RomlinkProtocol.STDOUT] = '';
    partial[RomlinkProtocol.STDERR] = '';
  }

  // Adds console text, [channel, text] pairs; a line may span pieces.
  function add(pieces) {
    var blocks = document.createDocumentFragment();
    var block = null;
    pieces.forEach(function (piece) {
      var channel = piece[0];
      var parts = (partial[channel] + piece[1]).split('\n');
      partial[channel] = parts.pop();
      parts.forEach(function (text) {
        if (block === null || block.childElementCount === LINES_PER_BLOCK) {
          block = document.createElement('div');
          block.className = 'lines';
          blocks.appendChild(block);
        }
        block.appendChild(lineElement(channel, text));
      });
    });
    blocks.childNodes.forEach(function (full) {
      full.style.containIntrinsicSize = 'auto ' + (full.childElementCount * 1.4) + 'em';
    });
    log.appendChild(blocks);
    log.scrollTop = log.scrollHeight;
  }

  // The last lines, even without their newline.
  function endLines() {
    Object.keys(partial).forEach(function (channel) {
      if (partial[channel] !== '') log.appendChild(lineElement(channel, partial[channel]));
      partial[channel] = '';
    });
  }

  function showDownload(output, name) {
    downloadUrl = URL.createObjectURL(output);
    link.href = downloadUrl;
    link.download = name;
    link.textContent = 'Download ' + name + ' (' + output.size + ' bytes)';
    downloadLine.hidden = false;
  }

  function showStatus(text) {
    status.textContent = text;
  }

  // The page's own words, in the notice above the console.
  function tell(text) {
    notice.replaceChildren(text);
  }

  return {
    clear: clear,
    add: add,
    endLines: endLines,
    showDownload: showDownload,
    showStatus: showStatus,
    tell: tell,
    link: link,
    notice: notice,
    status: status,
  };
})();
