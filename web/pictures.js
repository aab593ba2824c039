// The pictures of a build: where the ROM sits in the output, and its
// bytes as a grid that fills the width it has, with each patched byte
// marked. A cell's readout shows on pointing, tapping, or moving with the
// keyboard.
var RomlinkPictures = (function () {
  'use strict';

  var ROM_SIZE = RomlinkProtocol.ROM_SIZE;
  var GRID = 64;
  var section = document.getElementById('pictures');
  var grid = document.getElementById('rom-grid');
  var info = document.getElementById('cell-info');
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

  // The canvas is drawn at the size it is shown, in device pixels, so
  // that cells and marks stay sharp at any width.
  function fitCanvas() {
    var side = Math.max(GRID, Math.round(grid.clientWidth * (window.devicePixelRatio || 1)));
    if (grid.width !== side) grid.width = grid.height = side;
  }

  function draw() {
    if (roms === null) return;
    fitCanvas();
    var context = grid.getContext('2d');
    var cell = grid.width / GRID;
    // Whole pixels: a frame drawn across pixel edges is blended with the
    // cell's shade, and a thin one then fades into it.
    var mark = Math.max(1, Math.round(cell * 0.22));
    context.clearRect(0, 0, grid.width, grid.height);
    for (var offset = 0; offset < ROM_SIZE; ++offset) {
      var column = offset % GRID;
      var row = Math.floor(offset / GRID);
      var x = Math.round(column * cell);
      var y = Math.round(row * cell);
      var width = Math.round((column + 1) * cell) - x;
      var height = Math.round((row + 1) * cell) - y;
      var shade = 255 - roms.newRom[offset];
      context.fillStyle = 'rgb(' + shade + ',' + shade + ',' + shade + ')';
      context.fillRect(x, y, width, height);
      if (roms.oldRom[offset] !== roms.newRom[offset]) {
        // At least 3.4:1 against every shade, mid greys included (WCAG
        // asks 3:1 of a graphic that carries meaning); a brighter red
        // would fade into the middle greys.
        context.strokeStyle = shade < 134 ? '#ffff00' : '#700000';
        context.lineWidth = mark;
        context.strokeRect(x + mark / 2, y + mark / 2, width - mark, height - mark);
      }
    }
    if (document.activeElement === grid) {
      context.strokeStyle = '#36c';
      context.lineWidth = Math.max(2, cell * 0.25);
      context.strokeRect((cursor % GRID) * cell, Math.floor(cursor / GRID) * cell, cell, cell);
    }
  }

  function pointAt(offset) {
    cursor = offset;
    info.textContent = describeCell(offset);
    draw();
  }

  function cellUnder(event) {
    var box = grid.getBoundingClientRect();
    var column = Math.floor((event.clientX - box.left) / box.width * GRID);
    var row = Math.floor((event.clientY - box.top) / box.height * GRID);
    return column >= 0 && column < GRID && row >= 0 && row < GRID ? row * GRID + column : -1;
  }

  function pointUnder(event) {
    if (roms === null) return;
    var offset = cellUnder(event);
    if (offset >= 0) pointAt(offset);
  }

  // A move of the pointer itself: a browser also tells of one when the
  // page moves under a pointer that stays put (WebKit, after a scroll),
  // which must not take the readout from a keyboard user.
  grid.addEventListener('mousemove', function (event) {
    if (event.movementX !== 0 || event.movementY !== 0) pointUnder(event);
  });
  grid.addEventListener('pointerdown', pointUnder);
  grid.addEventListener('focus', function () { if (roms !== null) pointAt(cursor); });
  grid.addEventListener('blur', draw);
  grid.addEventListener('keydown', function (event) {
    var moves = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -GRID, ArrowDown: GRID,
                 Home: -(cursor % GRID), End: GRID - 1 - cursor % GRID};
    if (roms === null || !(event.key in moves)) return;
    event.preventDefault();
    pointAt(Math.min(ROM_SIZE - 1, Math.max(0, cursor + moves[event.key])));
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(draw).observe(grid);

  function show(layout, oldRom, newRom) {
    roms = {oldRom: oldRom, newRom: newRom};
    var bar = document.getElementById('layout-bar');
    bar.querySelector('.begin').style.flexGrow = String(layout.begin);
    bar.querySelector('.rom').style.flexGrow = String(layout.rom);
    bar.querySelector('.end').style.flexGrow = String(layout.end);
    bar.querySelector('.end').hidden = layout.end === 0;
    document.getElementById('layout-text').textContent = 'Beginning part: ' + layout.begin +
        ' bytes. ROM: ' + layout.rom + ' bytes, from byte offset ' + layout.begin +
        '. Ending part: ' + layout.end + ' bytes. Total: ' +
        (layout.begin + layout.rom + layout.end) + ' bytes.';
    section.hidden = false;
    cursor = 0;
    info.textContent = '';
    draw();
  }

  function hide() {
    section.hidden = true;
    roms = null;
  }

  return {show: show, hide: hide};
})();
