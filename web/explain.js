// Plain words for romlink's failures, each tied to the row it concerns:
// romlink's own lines are terse ("Offsets mismatch at line 4: Success")
// and name neither the file nor the values. The worker hands over what
// the line reports as values (RomlinkProtocol.FAILURES), and the page
// knows the files.
var RomlinkExplain = (function () {
  'use strict';

  var P = RomlinkProtocol;
  var F = P.FAILURES;
  var SHOWN_OF_A_LINE = 120;

  // Line `number` of the list (1 is its header), as text.
  function listLine(bytes, number) {
    var text = new TextDecoder().decode(bytes).split('\n')[number - 1];
    if (text === undefined) return '';
    text = text.replace(/\r$/, '');
    return text.length <= SHOWN_OF_A_LINE ? text : text.slice(0, SHOWN_OF_A_LINE) + '…';
  }

  function quoted(text) { return '“' + text + '”'; }

  // What is wrong with a line of the list, given the offsets its first
  // two cells give.
  var OF_A_LINE = {};
  OF_A_LINE[F.NO_NUMBER] = function () {
    return 'one of its first three cells holds no number';
  };
  OF_A_LINE[F.NUMBER_OUT_OF_RANGE] = function () {
    return 'a number is out of range (romlink takes −2147483648 to 2147483647)';
  };
  OF_A_LINE[F.OFFSETS_DIFFER] = function (offsets) {
    return 'its first two cells give different offsets (' + offsets[0] + ' and ' + offsets[1] +
        '); both must give the offset to patch';
  };
  OF_A_LINE[F.OFFSET_OUTSIDE_ROM] = function (offsets) {
    return 'offset ' + offsets[0] + ' is outside the ROM, whose offsets run from 0 to ' +
        (P.ROM_SIZE - 1);
  };

  // What is wrong with a whole file, given as {name, file, contents}.
  var OF_A_FILE = {};
  OF_A_FILE[F.WRONG_ROM_SIZE] = function (input) {
    return input.name + ' ' + RomlinkInputs.romSizeWords(input.file.size);
  };
  OF_A_FILE[F.EMPTY_PART] = function (input) {
    return input.name + ' is empty; a part must hold at least one byte.';
  };
  OF_A_FILE[F.UNREADABLE] = function (input, error) {
    return input.name + ' could not be read (' + error + ').';
  };
  OF_A_FILE[F.TOO_LARGE] = function (input, error) {
    return input.name + ' is too large for romlink to hold (' + error + ').';
  };

  // The page's words for `failure` (as the worker hands it over), or null
  // where there is nothing to add. `inputs` maps each option to {name,
  // file, contents} for the files given.
  function explain(failure, inputs) {
    var input = inputs[failure.option];
    if (input === undefined) return null;
    if (OF_A_LINE.hasOwnProperty(failure.kind)) {
      return 'Line ' + failure.line + ' of ' + input.name + ', ' +
          quoted(listLine(input.contents.bytes, failure.line)) + ': ' +
          OF_A_LINE[failure.kind](failure.offsets) + '.';
    }
    return OF_A_FILE.hasOwnProperty(failure.kind)
        ? OF_A_FILE[failure.kind](input, failure.error) : null;
  }

  // The rows romlink needs that were left empty.
  function missing(rows) {
    return rows.filter(function (row) { return row.required && row.file === null; });
  }

  return {explain: explain, missing: missing};
})();
