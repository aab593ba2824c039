// Plain words for romlink's failures, each tied to the row it concerns:
// romlink's own lines are terse ("Offsets mismatch at line 4: Success")
// and name neither the file nor the values, which the page knows.
var RomlinkExplain = (function () {
  'use strict';

  var ROM_SIZE = RomlinkProtocol.ROM_SIZE;
  var SHOWN_OF_A_LINE = 120;

  // The number in a cell, read as romlink reads it (leading white space,
  // a sign, 0x for hexadecimal, a leading 0 for octal), or null.
  function cellNumber(cell) {
    var match = /^[ \t\n\v\f\r]*([+-]?)([^]*)$/.exec(cell);
    var rest = match[2];
    var base = 10;
    if (/^0[xX]/.test(rest)) {
      base = 16;
      rest = rest.slice(2);
    } else if (rest[0] === '0') {
      base = 8;
    }
    var digits = {16: /^[0-9a-fA-F]+/, 10: /^[0-9]+/, 8: /^[0-7]+/}[base].exec(rest);
    if (digits === null) return null;
    var magnitude = parseInt(digits[0], base);
    return match[1] === '-' ? -magnitude : magnitude;
  }

  // Line `number` of the list (1 is its header), as text.
  function listLine(bytes, number) {
    var text = new TextDecoder().decode(bytes).split('\n')[number - 1];
    if (text === undefined) return '';
    text = text.replace(/\r$/, '');
    return text.length <= SHOWN_OF_A_LINE ? text : text.slice(0, SHOWN_OF_A_LINE) + '…';
  }

  function quoted(text) { return '“' + text + '”'; }

  // What a failing list line says, in words, given its text.
  var LIST_FAILURES = [
    [/^Invalid number at line (\d+)/, function () {
      return 'one of its first three cells holds no number';
    }],
    [/^Number out of range at line (\d+)/, function () {
      return 'a number is out of range (romlink takes −2147483648 to 2147483647)';
    }],
    [/^Offsets mismatch at line (\d+)/, function (cells) {
      return 'its first two cells give different offsets (' + cellNumber(cells[0]) + ' and ' +
          cellNumber(cells[1]) + '); both must give the offset to patch';
    }],
    [/^Offset overflows at line (\d+)/, function (cells) {
      return 'offset ' + cellNumber(cells[0]) + ' is outside the ROM, whose offsets run from 0 to ' +
          (ROM_SIZE - 1);
    }],
  ];

  // The page's words for romlink's error line `line`, as {option, text},
  // or null where there is nothing to add. `inputs` maps each option to
  // {name, contents} for the files given.
  function explainLine(line, inputs) {
    var list = inputs['--csv'];
    for (var i = 0; i < LIST_FAILURES.length; ++i) {
      var match = LIST_FAILURES[i][0].exec(line);
      if (match === null || list === undefined) continue;
      var number = Number(match[1]);
      var text = listLine(list.contents.bytes, number);
      return {option: '--csv', text: 'Line ' + number + ' of ' + list.name + ', ' + quoted(text) +
              ': ' + LIST_FAILURES[i][1](text.split(',')) + '.'};
    }
    var rom = inputs['--rom'];
    if (rom !== undefined && line.startsWith('Wrong size of ROM file ')) {
      return {option: '--rom', text: rom.name + ' ' + RomlinkInputs.romSizeWords(rom.file.size)};
    }
    var failed = /^Unable to (open|load) file (.*?)(: .*)?$/.exec(line);
    if (failed !== null) {
      for (var option in inputs) {
        if (inputs[option].name !== failed[2]) continue;
        var input = inputs[option];
        if (failed[1] === 'load')
          return {option: option, text: input.name + ' is too large for romlink to hold' +
                  (failed[3] ? ' (' + failed[3].slice(2) + ')' : '') + '.'};
        if (input.file.size === 0)
          return {option: option, text: input.name + ' is empty; a part must hold at least ' +
                  'one byte.'};
        return {option: option, text: input.name + ' could not be read' +
                (failed[3] ? ' (' + failed[3].slice(2) + ')' : '') + '.'};
      }
    }
    return null;
  }

  // The rows romlink needs that were left empty.
  function missing(rows) {
    return rows.filter(function (row) { return row.required && row.file === null; });
  }

  return {explainLine: explainLine, missing: missing};
})();
