"""How the page looks and reads at every screen size, in any engine: no
sideways scrolling, rows that stack on phones, a ROM grid that fills its
width with marks that stand out from every shade, the end of a build
brought to the user, and no accessibility rule broken (axe-core) in each
state the page can be in.

Mixins for the page's test classes: they use self.page, self.engine and
self.open_page() (which opens the page however the class serves it), and
make their own small files."""

import contextlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

AXE = os.path.join(browser.HERE, 'node_modules', 'axe-core', 'axe.min.js')
GRID = 64
BEGIN = b'MZ' + bytes(range(256)) * 2
ROM = bytes((i * 37 + 11) % 256 for i in range(4096))
END = b'ending part\n' * 4
# Patched bytes from the darkest cell to the lightest (a byte's cell is
# darker the higher it is), the two middle shades included, where a mark
# is hardest to see.
MARKED = {65: 0xFF, 130: 0xF0, 195: 0x80, 260: 0x7F, 325: 0x10, 390: 0x00}
UNMARKED = 455
PATCHES = b'offset,offset,value\n' + b''.join(
    b'%d,%d,0x%02X\n' % (offset, offset, value) for offset, value in MARKED.items())
# romlink stops at the first row whose two offsets differ.
FAILING_PATCHES = b'offset,offset,value\n3,4,1\n'
FILES = {'emu.bin': BEGIN, 'game.rom': ROM, 'tail.bin': END, 'patches.csv': PATCHES}
PICKS = {'--beg': 'emu.bin', '--rom': 'game.rom', '--end': 'tail.bin', '--csv': 'patches.csv'}
# Phones, a tablet, a laptop and a desktop: width, height.
SCREENS = [(320, 568), (390, 844), (768, 1024), (1280, 800), (1920, 1080)]
# Below this width a row's label goes above its file.
STACKED_BELOW = 640
PHONE, DESKTOP = (390, 844), (1280, 800)

assert all(ROM[offset] != value for offset, value in MARKED.items())


@contextlib.contextmanager
def files(patches=PATCHES):
    """A folder holding the inputs, and the picks of them as paths."""
    with tempfile.TemporaryDirectory(prefix='romlink-looks-') as folder:
        for name, data in dict(FILES, **{'patches.csv': patches}).items():
            with open(os.path.join(folder, name), 'wb') as file:
                file.write(data)
        yield folder, {option: os.path.join(folder, name) for option, name in PICKS.items()}


def fit_viewport(page, width, height):
    """Sizes the window so that the page's viewport is width × height where
    the engine allows it (a window's own bars and smallest size differ by
    engine); gives the viewport's size as reached."""
    size = 'return [innerWidth, innerHeight];'
    page.set_window_size(width, height)
    reached = page.script(size)
    if reached != [width, height]:
        page.set_window_size(2 * width - reached[0], 2 * height - reached[1])
        try:
            page.wait_for('return innerWidth === %d && innerHeight === %d;' % (width, height),
                          'resized', timeout=2)
        except AssertionError:
            pass
        reached = page.script(size)
    return reached


def luminance(rgb):
    """Relative luminance, as WCAG defines it for contrast."""
    def linear(channel):
        channel /= 255
        return channel / 12.92 if channel <= 0.03928 else ((channel + 0.055) / 1.055) ** 2.4
    red, green, blue = (linear(channel) for channel in rgb[:3])
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue


def contrast(a, b):
    lighter, darker = sorted((luminance(a), luminance(b)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


LAYOUT_PROBLEMS = '''
    const stacked = arguments[0];
    const problems = [];
    const root = document.documentElement;
    const width = root.clientWidth;
    if (root.scrollWidth > width)
      problems.push('the page scrolls sideways: ' + root.scrollWidth + ' px wide in ' + width);
    function box(element) { return element.getBoundingClientRect(); }
    function shown(element) { return element.getClientRects().length > 0; }
    const controls = Array.from(document.querySelectorAll(
        '.picker label, .picker input, .picker button, .row-message, #output-name, #build, ' +
        '#notice, #console, #exit-status, #download, #layout-bar, #layout-text, #rom-grid, ' +
        '#cell-info')).filter(shown);
    controls.forEach(function (control) {
      const where = box(control);
      if (where.left < -0.5 || where.right > width + 0.5)
        problems.push((control.id || control.closest('[data-option]').dataset.option + ' ' +
                       control.tagName.toLowerCase()) +
                      ' runs from ' + where.left + ' to ' + where.right + ' px of ' + width);
    });
    document.querySelectorAll('.picker').forEach(function (row) {
      const label = box(row.querySelector('label'));
      const file = box(row.querySelector('input[type="file"]'));
      const clear = box(row.querySelector('button.clear'));
      const above = label.bottom <= file.top + 0.5;
      const beside = label.right <= file.left + 0.5 && label.top < file.bottom &&
          file.top < label.bottom;
      if (stacked ? !above : !beside)
        problems.push(row.dataset.option + ': the label is not ' +
                      (stacked ? 'above' : 'beside') + ' its file');
      if (!(file.right <= clear.left + 0.5 && clear.top < file.bottom && file.top < clear.bottom))
        problems.push(row.dataset.option + ': Clear is not beside the file');
    });
    return problems;'''

GRID_FIT = '''
    const grid = document.getElementById('rom-grid');
    const style = getComputedStyle(grid.parentElement);
    const room = grid.parentElement.clientWidth - parseFloat(style.paddingLeft) -
        parseFloat(style.paddingRight);
    const shown = grid.getBoundingClientRect();
    return {room: room, width: shown.width, height: shown.height,
            drawn: grid.width, wanted: grid.clientWidth * (window.devicePixelRatio || 1)};'''

# The pixels of each cell asked for, read from the canvas, as
# [width, height, r, g, b, a, r, ...].
CELL_PIXELS = '''
    const grid = document.getElementById('rom-grid');
    const cell = grid.width / %d;
    const context = grid.getContext('2d');
    return arguments[0].map(function (offset) {
      const column = offset %% %d;
      const row = Math.floor(offset / %d);
      const x = Math.round(column * cell);
      const y = Math.round(row * cell);
      const width = Math.round((column + 1) * cell) - x;
      const height = Math.round((row + 1) * cell) - y;
      return [width, height].concat(Array.from(context.getImageData(x, y, width, height).data));
    });''' % (GRID, GRID, GRID)

PICTURES_SHOWN = 'return !document.getElementById("pictures").hidden;'

# Room that what a build's end brings into view keeps from each edge of
# the viewport, its focus ring included.
ROOM = 4
# The page's focus ring reaches this far outside a box: a 3 px outline,
# 2 px off it. A control focused by a script after a click shows none, so
# the test reckons with it as the keyboard would show it.
FOCUS_RING = 5

# Where the element matching arguments[0] (the focused one where that is
# null) lies, and whether it and its focus ring lie wholly in the viewport
# with ROOM to spare on every side.
IN_VIEW = '''
    const element = arguments[0] === null ? document.activeElement
        : document.querySelector(arguments[0]);
    const ring = arguments[1], room = arguments[2];
    const box = element.getBoundingClientRect();
    const root = document.documentElement;
    const row = element.closest('[data-option]');
    return {id: element.id, className: element.className, row: row ? row.dataset.option : null,
            box: [box.left, box.top, box.right, box.bottom],
            view: [root.clientWidth, root.clientHeight],
            inView: box.width > 0 && box.height > 0 &&
                    box.left - ring >= room && box.top - ring >= room &&
                    box.right + ring <= root.clientWidth - room &&
                    box.bottom + ring <= root.clientHeight - room};'''


class PageStates:
    """The page brought into each state a user meets: its files come from a
    folder this makes; `fit` is width × height."""

    def fresh_page(self, fit, exact=False):
        """The page opened anew in a viewport of `fit`; where the engine's
        window cannot be that narrow (WebKit's MiniBrowser), the narrowest
        it gives stands in for a phone's unless the `exact` width is what
        is tested."""
        self.open_page()
        reached = fit_viewport(self.page, *fit)
        stands_in = not exact and (reached[0] < STACKED_BELOW) == (fit[0] < STACKED_BELOW)
        if reached[0] != fit[0] and not stands_in:
            self.skipTest('%s cannot make a viewport %d px wide (it gives %d)' %
                          (self.engine, fit[0], reached[0]))
        return reached

    def build_picks(self, picks, output='game.exe'):
        return browser.build_in_page(self.page, picks, output)

    def built(self, picks):
        lines, status, download, _ = self.build_picks(picks)
        self.assertEqual((status, download), ('exit status 0', 'game.exe'), lines)
        self.page.wait_for(PICTURES_SHOWN, 'no pictures shown', timeout=10)

    def failed(self, picks):
        _, status, download, _ = self.build_picks(picks)
        self.assertEqual((status, download), ('exit status 1', None))
        self.page.wait_for('return document.getElementById("message-csv").textContent;',
                           'nothing said on the list row', timeout=10)

    def refused(self, picks):
        """The ending part removed after it was picked: the page refuses to
        build and offers to pick it again."""
        for option, path in picks.items():
            self.page.pick(option, path)
        os.remove(picks['--end'])
        self.page.wait_for('return document.body.dataset.ready === "true";',
                           'romlink did not start in the page')
        self.page.click('#build')
        self.page.wait_for('return Boolean(document.querySelector("#message-end .pick-again"));',
                           'no offer to pick the file again', timeout=30)


class Looks(PageStates):
    """Layout, the ROM grid and where a build's end puts the user."""

    def test_no_sideways_scrolling_and_rows_stack_on_narrow_screens(self):
        for width, height in SCREENS:
            with self.subTest(width=width), files() as (_, picks):
                self.fresh_page((width, height), exact=True)
                stacked = width < STACKED_BELOW
                self.assertEqual(self.page.script(LAYOUT_PROBLEMS, stacked), [], 'empty page')
                self.built(picks)
                self.assertEqual(self.page.script(LAYOUT_PROBLEMS, stacked), [], 'built')
                fit = self.page.script(GRID_FIT)
                self.assertAlmostEqual(fit['width'], fit['room'], delta=1, msg=fit)
                self.assertAlmostEqual(fit['height'], fit['width'], delta=1, msg=fit)
                # Drawn at the size shown, so that cells stay sharp.
                self.assertAlmostEqual(fit['drawn'], fit['wanted'], delta=1, msg=fit)

    def test_failures_fit_narrow_screens(self):
        for width, height in (SCREENS[0], PHONE):
            with self.subTest(width=width):
                with files(FAILING_PATCHES) as (_, picks):
                    self.fresh_page((width, height))
                    self.failed(picks)
                    self.assertEqual(self.page.script(LAYOUT_PROBLEMS, True), [])
                with files() as (_, picks):
                    self.open_page()
                    self.refused(picks)
                    self.assertEqual(self.page.script(LAYOUT_PROBLEMS, True), [])

    def test_marks_stand_out_from_every_shade(self):
        """A patched cell's frame has pixels in a colour of at least 3:1
        contrast with the cell's shade (what WCAG asks of a graphic that
        carries meaning), and its middle keeps the shade; an unpatched
        cell has no frame."""
        for width, height in (SCREENS[0], PHONE, DESKTOP):
            with self.subTest(width=width), files() as (_, picks):
                self.fresh_page((width, height))
                self.built(picks)
                offsets = list(MARKED) + [UNMARKED]
                cells = self.page.script(CELL_PIXELS, offsets)
                for offset, cell in zip(offsets, cells):
                    value = MARKED.get(offset, ROM[offset])
                    shade = (255 - value,) * 3
                    across, down, data = cell[0], cell[1], cell[2:]
                    pixels = [data[at:at + 4] for at in range(0, len(data), 4)]
                    middle = pixels[(down // 2) * across + across // 2]
                    self.assertLessEqual(max(abs(a - b) for a, b in zip(middle, shade)), 2,
                                         'offset %d: the middle is %r, not the shade %r' %
                                         (offset, middle, shade))
                    coloured = [pixel for pixel in pixels if max(pixel[:3]) - min(pixel[:3]) > 64]
                    best = max((contrast(pixel, shade) for pixel in coloured), default=1)
                    if offset in MARKED:
                        colours = sorted({tuple(pixel) for pixel in coloured})[:8]
                        self.assertGreaterEqual(best, 3, 'offset %d (0x%02X): mark colours %r' %
                                                (offset, value, colours))
                    else:
                        self.assertEqual(coloured, [], 'offset %d is not patched' % offset)

    def test_a_tap_on_a_cell_shows_its_readout(self):
        offset = 130
        expected = 'Offset %d (0x%03X): 0x%02X before, 0x%02X after' % (
            offset, offset, ROM[offset], MARKED[offset])
        centre = GRID // 2 * GRID + GRID // 2
        with files() as (_, picks):
            self.fresh_page(PHONE)
            self.built(picks)
            self.page.script('''
                const grid = document.getElementById('rom-grid');
                grid.scrollIntoView();
                const box = grid.getBoundingClientRect();
                const cell = box.width / %d;
                grid.dispatchEvent(new PointerEvent('pointerdown', {
                  bubbles: true, pointerType: 'touch', isPrimary: true,
                  clientX: box.left + (arguments[0] %% %d + 0.5) * cell,
                  clientY: box.top + (Math.floor(arguments[0] / %d) + 0.5) * cell}));''' %
                             (GRID, GRID, GRID), offset)
            self.assertEqual(self.page.text('#cell-info'), expected)
            # A real click, which lands in the grid's middle: on one of the
            # four cells that meet there, as the driver rounds the point.
            self.page.click('#rom-grid')
            shown = self.page.text('#cell-info')
            self.assertIn(shown, ['Offset %d (0x%03X): 0x%02X, unchanged' % (at, at, ROM[at])
                                  for at in (centre, centre - 1, centre - GRID, centre - GRID - 1)])

    def test_the_end_of_a_build_is_brought_to_the_user(self):
        def missing_rom(picks):
            self.build_picks({option: path for option, path in picks.items() if option != '--rom'})
        ends = [
            ('built', PATCHES, lambda picks: self.build_picks(picks), ('download', None)),
            ('list refused by romlink', FAILING_PATCHES, lambda picks: self.build_picks(picks),
             ('message-csv', '--csv')),
            ('no ROM', PATCHES, missing_rom, ('message-rom', '--rom')),
            ('file removed after the pick', PATCHES, self.refused, ('', '--end')),
        ]
        for fit in (DESKTOP, PHONE, SCREENS[0]):
            for name, patches, act, (focused_id, row) in ends:
                with self.subTest(width=fit[0], end=name), files(patches) as (_, picks):
                    self.fresh_page(fit)
                    act(picks)
                    focused = self.page.script(IN_VIEW, None, FOCUS_RING, ROOM)
                    self.assertEqual((focused['id'], focused['row']), (focused_id, row), focused)
                    if name == 'file removed after the pick':
                        self.assertEqual(focused['className'], 'pick-again')
                    self.assertTrue(focused['inView'], focused)
                    if name == 'built':
                        status = self.page.script(IN_VIEW, '#exit-status', 0, ROOM)
                        self.assertTrue(status['inView'], status)

    def test_build_is_marked_busy_while_it_runs(self):
        with files() as (_, picks):
            self.open_page()
            for option, path in picks.items():
                self.page.pick(option, path)
            self.page.wait_for('return document.body.dataset.ready === "true";',
                               'romlink did not start in the page')
            # Read in the click's own turn: a build this small could end
            # before a second script runs.
            during = self.page.script('''
                const build = document.getElementById('build');
                build.click();
                return [build.getAttribute('aria-disabled'),
                        document.body.getAttribute('aria-busy'),
                        document.getElementById('busy').hidden];''')
            self.assertEqual(during, ['true', 'true', False])
            self.page.wait_for('return document.getElementById("exit-status").textContent;',
                               'no exit status')
            after = self.page.script(
                'return [document.getElementById("build").getAttribute("aria-disabled"),'
                ' document.getElementById("busy").hidden];')
            self.assertEqual(after, [None, True])


def need_axe():
    if os.path.exists(AXE):
        return None
    missing = 'axe-core (npm ci in tests/web)'
    if os.environ.get('ROMLINK_REQUIRE_TEST_TOOLS') == 'ON':
        raise AssertionError('this machine lacks ' + missing)
    return missing


class Accessible(PageStates):
    """axe-core's rules, in every state of the page, at phone and desktop
    widths."""

    def axe_violations(self):
        with open(AXE, encoding='utf-8') as file:
            source = file.read()
        # Through the driver rather than a <script>, which the page's own
        # policy would refuse.
        self.page.script('if (typeof window.axe === "undefined") {\n%s\n}' % source)
        return self.page.script_async('''
            const results = await axe.run(document, {resultTypes: ['violations']});
            return results.violations.map(violation => ({
              rule: violation.id, impact: violation.impact, help: violation.help,
              where: violation.nodes.map(node => node.target.join(' ') + ': ' +
                                         node.failureSummary)}));''')

    def test_no_accessibility_rule_is_broken(self):
        missing = need_axe()
        if missing:
            self.skipTest('needs ' + missing + ', which this machine lacks')

        def after_build(picks):
            self.built(picks)
            # The readout of a cell is shown too.
            self.page.focus('#rom-grid')
            self.page.press('ArrowRight')

        states = [('empty', PATCHES, lambda picks: None), ('built', PATCHES, after_build),
                  ('failed', FAILING_PATCHES, self.failed), ('refused', PATCHES, self.refused)]
        for fit in (PHONE, DESKTOP):
            for name, patches, reach in states:
                with self.subTest(width=fit[0], state=name), files(patches) as (_, picks):
                    self.fresh_page(fit)
                    reach(picks)
                    self.assertEqual(self.axe_violations(), [])
