#!/usr/bin/python3
"""The page, driven as a user drives it in one browser engine (Chromium,
Firefox or WebKit), against the
command line built from the same tree: the same lines on the same channels,
the same exit status and the same output bytes, on a table of cases, with
the page served and opened from disk (the unpacked zip). Then what only the
page has: its pictures, keyboard use, files it cannot read, names that
look like code, and the requests it makes.

page_test.py --page DIR --native ROMLINK --zip ZIP [--engine ENGINE]"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402
from everyday_use import EverydayUse  # noqa: E402
import looks  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARGS = None

BEGIN = bytes(range(256)) * 4 + b'MZ'
ROM = bytes((i * 7 + 3) % 256 for i in range(4096))
END = b'ending part\n' * 25
with open(os.path.join(SOURCE, 'sample', 'patches.csv'), 'rb') as sample_list:
    PATCHES = sample_list.read()
TWO_GIB_AND_ONE = (1 << 31) + 1
# Where each browser calls home by itself, whatever its settings say.
BROWSERS_OWN_HOSTS = {
    'chromium': r' (https?://)?[a-z0-9.-]+\.(google\.com|googleapis\.com)(:443)?[/ ]',
    'firefox': r' (https?://)?[a-z0-9.-]+\.(mozilla\.(com|net|org)|firefox\.com)(:443)?[/ ]',
    'webkit': r'(?!)',
}


class Case:
    """Files to make, those picked for each option, and the output name."""

    def __init__(self, name, picks, output, files=None, sizes=None):
        self.name = name
        self.picks = picks
        self.output = output
        self.files = dict(files or {})
        self.sizes = dict(sizes or {})  # sparse files: name -> length

    def make(self, directory):
        for name, data in self.files.items():
            with open(os.path.join(directory, name), 'wb') as file:
                file.write(data)
        for name, size in self.sizes.items():
            with open(os.path.join(directory, name), 'wb') as file:
                file.truncate(size)

    def arguments(self):
        return browser.command_line_arguments(self.picks, self.output)


STANDARD_FILES = {'emu.bin': BEGIN, 'game.rom': ROM, 'tail.bin': END, 'patches.csv': PATCHES}
ALL_PICKS = {'--beg': 'emu.bin', '--rom': 'game.rom', '--end': 'tail.bin', '--csv': 'patches.csv'}


def with_list(rows):
    files = dict(STANDARD_FILES)
    files['patches.csv'] = rows
    return files


CASES = [
    Case('normal build', ALL_PICKS, 'game.exe', STANDARD_FILES),
    Case('missing ROM', {k: v for k, v in ALL_PICKS.items() if k != '--rom'}, 'game.exe',
         STANDARD_FILES),
    Case('wrong-size ROM', ALL_PICKS, 'game.exe', dict(STANDARD_FILES, **{'game.rom': ROM[:4095]})),
    Case('bad cell', ALL_PICKS, 'game.exe', with_list(b'0,0,1\n5,x,3\n')),
    Case('usage', {}, ''),
    Case('no ending part', {k: v for k, v in ALL_PICKS.items() if k != '--end'}, 'game.exe',
         STANDARD_FILES),
    Case('offset overflow', ALL_PICKS, 'game.exe', with_list(b'0,0,1\n4096,4096,7\n')),
    Case('out-of-range value', ALL_PICKS, 'game.exe', with_list(b'0,0,1\n5,5,300\n')),
    Case('offsets that differ', ALL_PICKS, 'game.exe', with_list(b'3,4,1\n')),
    Case('empty beginning part', ALL_PICKS, 'game.exe', dict(STANDARD_FILES, **{'emu.bin': b''})),
    Case('no output name', ALL_PICKS, '', STANDARD_FILES),
    Case('names beyond ASCII', {'--beg': 'émulateur.bin', '--rom': 'ゲーム.rom', '--csv': 'p.csv'},
         'sortie ü.exe', {'émulateur.bin': BEGIN, 'ゲーム.rom': ROM, 'p.csv': b'1,1,2\n'}),
    Case('a name that begins with a byte order mark', dict(ALL_PICKS, **{'--beg': '\ufeffemu.bin'}),
         'game.exe', dict(STANDARD_FILES, **{'\ufeffemu.bin': BEGIN})),
    Case('long patch list', ALL_PICKS, 'game.exe', with_list(
        b''.join(b'%d,%d,%d\n' % (row % 4096, row % 4096, row % 256) for row in range(20000)))),
    Case('one file for two parts', dict(ALL_PICKS, **{'--end': 'emu.bin'}), 'game.exe',
         STANDARD_FILES),
    Case('part of 4 GiB and 5 bytes', dict(ALL_PICKS, **{'--beg': 'big.bin'}), 'game.exe',
         STANDARD_FILES, sizes={'big.bin': (1 << 32) + 5}),
    Case('image over 2 GiB', dict(ALL_PICKS, **{'--end': 'big.bin'}), 'game.exe',
         STANDARD_FILES, sizes={'big.bin': (1 << 31) - 1 - 4096 - len(BEGIN) + 1}),
    Case('part over 2 GiB', dict(ALL_PICKS, **{'--beg': 'big.bin'}), 'game.exe', STANDARD_FILES,
         sizes={'big.bin': TWO_GIB_AND_ONE}),
]


def run_native(case, directory):
    """romlink run as typed in the directory holding the files."""
    run = subprocess.run(['romlink'] + case.arguments(), executable=ARGS.native,
                         cwd=directory, capture_output=True, timeout=120)
    output = None
    if case.output and os.path.exists(os.path.join(directory, case.output)):
        with open(os.path.join(directory, case.output), 'rb') as file:
            output = file.read()
    return run, output


def lines_of(data):
    text = data.decode('utf-8')
    lines = text.split('\n')
    if lines[-1] == '':
        lines.pop()
    return lines


class PageTests(EverydayUse):
    """The tests that hold wherever the page comes from (url, set by each
    place before this starts the browser) and in every engine (engine, set
    by each engine's subclass)."""
    engine = None
    page = None

    @classmethod
    def setUpClass(cls):
        cls.outside, proxy = browser.record_outside_requests()
        cls.page = browser.start_page(cls.engine, proxy=proxy)

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        browser.stop_serving(cls.outside)

    def open_page(self):
        self.page.open(self.url)

    def pick(self, picks, directory):
        for option, name in picks.items():
            self.page.pick(option, os.path.join(directory, name))

    def build(self, case, picks_directory):
        self.open_page()
        picks = {option: os.path.join(picks_directory, name) for option, name in case.picks.items()}
        return browser.build_in_page(self.page, picks, case.output)

    def test_cases_answer_as_the_command_line(self):
        for case in CASES:
            with self.subTest(case=case.name), tempfile.TemporaryDirectory() as work:
                inputs = os.path.join(work, 'inputs')
                native = os.path.join(work, 'native')
                for directory in (inputs, native):
                    os.mkdir(directory)
                case.make(inputs)
                case.make(native)
                run, native_output = run_native(case, native)
                lines, status, download, _ = self.build(case, inputs)
                self.assertEqual([text for channel, text in lines if channel == 'stdout'],
                                 lines_of(run.stdout))
                self.assertEqual([text for channel, text in lines if channel == 'stderr'],
                                 lines_of(run.stderr))
                self.assertEqual(status, 'exit status %d' % run.returncode)
                if native_output is None:
                    self.assertIsNone(download)
                else:
                    self.assertEqual(download, case.output)
                    self.assertEqual(self.page.download(case.output), native_output)

    def test_requests_stay_within_the_page(self):
        if self.engine == 'chromium':
            self.page.driver.get_log('browser')
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.build(CASES[0], work)
        if self.engine == 'chromium':
            self.check_chromiums_own_logs()
        # What reached the network from anywhere, the worker included (but
        # for the browser's own calls home, which it makes with no page open
        # at all).
        self.assertEqual([line for line in self.outside.requested
                          if not re.search(BROWSERS_OWN_HOSTS[self.engine], line)], [])
        # The proxy does see a request that leaves the machine.
        try:
            self.page.open('http://romlink-test.invalid/')
        except AssertionError:
            pass  # Firefox reports the proxy's empty answer as a failed load.
        self.assertTrue(any('romlink-test.invalid' in line for line in self.outside.requested))

    def check_chromiums_own_logs(self):
        """What the page asked for, as its DevTools log shows it, and
        nothing the page's policy had to refuse, which only Chromium's log
        tells a test."""
        base = self.url.rsplit('/', 1)[0] + '/'
        requested = []
        for entry in self.page.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] == 'Network.requestWillBeSent':
                requested.append(message['params']['request']['url'])
        self.assertTrue(requested)
        outside = [url for url in requested
                   if not url.startswith((base, 'blob:', 'data:'))]
        self.assertEqual(outside, [])
        refused = [entry['message'] for entry in self.page.driver.get_log('browser')
                   if 'Content Security Policy' in entry['message']]
        self.assertEqual(refused, [])


class ServedPage(PageTests):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.url = browser.serve(ARGS.page)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        browser.stop_serving(cls.server)

    def test_only_the_pages_own_files_are_served(self):
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.build(CASES[0], work)
        self.assertTrue(self.server.requested)
        self.assertLessEqual(set(self.server.requested),
                             {'/' + name for name in os.listdir(ARGS.page)})

    def test_pictures_show_the_layout_and_the_patched_bytes(self):
        case = Case('one patch', ALL_PICKS, 'game.exe', with_list(b'offset,offset,value\n1,1,0xAB\n'))
        with tempfile.TemporaryDirectory() as work:
            case.make(work)
            self.build(case, work)
        # The pictures follow the exit status.
        self.page.wait_for('return document.getElementById("layout-text").getClientRects().length;',
                           'no layout shown', timeout=10)
        layout = self.page.text('#layout-text')
        self.assertIn('from byte offset %d' % len(BEGIN), layout)
        self.assertIn('Ending part: %d bytes' % len(END), layout)
        self.page.focus('#rom-grid')
        self.page.press('ArrowRight')
        self.assertEqual(self.page.text('#cell-info'),
                         'Offset 1 (0x001): 0x%02X before, 0xAB after' % ROM[1])
        self.page.press('ArrowRight')
        self.assertEqual(self.page.text('#cell-info'),
                         'Offset 2 (0x002): 0x%02X, unchanged' % ROM[2])

    def test_keyboard_alone_reaches_every_control_and_builds(self):
        self.open_page()
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.pick(CASES[0].picks, work)
            reached = []
            for _ in range(12):
                self.page.press('Tab')
                reached.append(self.page.focused_id())
                if reached[-1] == 'build':
                    break
            for control in ('pick-beg', 'pick-rom', 'pick-end', 'pick-csv', 'output-name', 'build'):
                self.assertIn(control, reached)
            self.assertEqual(self.page.script('return document.getElementById("output-name").value;'),
                             'game.bin')
            # As build_in_page does: a user is slower than romlink's start.
            self.page.wait_for('return document.body.dataset.ready === "true";',
                               'romlink did not start in the page')
            if self.engine == 'firefox':
                # Firefox under WebDriver BiDi performs no key's default
                # action on a focused button (a plain page's button too);
                # Enter in the field before it submits the form alike.
                self.page.focus('#output-name')
            self.page.press('Enter')
            self.page.wait_for('return document.getElementById("exit-status").textContent;',
                               'no exit status', timeout=30)
            self.assertEqual(self.page.text('#exit-status'), 'exit status 0')
            # The result takes focus, where the keyboard goes on from.
            self.assertEqual(self.page.focused_id(), 'download')

    def test_a_file_removed_after_picking_is_refused_on_its_row(self):
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.open_page()
            self.pick(CASES[0].picks, work)
            os.remove(os.path.join(work, 'tail.bin'))
            lines, status, download, _ = browser.build_in_page(self.page, {}, 'game.exe')
            self.assertEqual((lines, status, download), ([], 'Not built', None))
            message = self.page.text('#message-end')
            self.assertTrue(message.startswith('tail.bin has changed since it was picked, or was '
                                               'moved or removed: pick it again'), message)
            self.assertEqual(self.page.text('#message-end button'), 'Pick tail.bin again')

    def test_dropped_files_go_to_their_row_or_where_they_fit(self):
        self.open_page()
        self.page.script('''
            function drop(target, files) {
              const transfer = new DataTransfer();
              files.forEach(file => transfer.items.add(file));
              target.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true,
                                                          dataTransfer: transfer}));
            }
            drop(document.querySelector('[data-option="--end"] label'),
                 [new File(['tail'], 'tail.bin')]);
            drop(document.getElementById('drop-zone'),
                 [new File(['a,b'], 'list.CSV'), new File([new Uint8Array(4096)], 'game.rom'),
                  new File(['emu'], 'emu.bin')]);
        ''')
        # Dropped files are placed once the browser has said whether it
        # has handles for them.
        placed = self.page.wait_for('''
            const files = ['pick-beg', 'pick-rom', 'pick-end', 'pick-csv'].map(
                id => document.getElementById(id).files[0]);
            return files.every(Boolean) && files.map(file => file.name)
                .concat(document.getElementById('output-name').value);''', 'files not placed')
        self.assertEqual(placed, ['emu.bin', 'game.rom', 'tail.bin', 'list.CSV', 'game.bin'])

    def test_names_that_look_like_code_stay_text(self):
        name = '<img src=x onerror="document.title=1">.bin'
        case = Case('markup', dict(ALL_PICKS, **{'--beg': name}), '<b>game</b>.exe',
                    dict(STANDARD_FILES, **{name: BEGIN}))
        with tempfile.TemporaryDirectory() as work:
            case.make(work)
            lines, status, download, _ = self.build(case, work)
            self.assertEqual(lines[0], ('stdout', '%s: %d bytes.' % (name, len(BEGIN))))
            self.assertEqual(status, 'exit status 0')
            self.assertEqual(download, '<b>game</b>.exe')
            self.assertIn('<b>game</b>.exe', self.page.text('#download'))
            self.assertEqual(self.page.count('img, b'), 0)
            # Two different files of that name: the page's own words.
            os.mkdir(os.path.join(work, 'other'))
            with open(os.path.join(work, 'other', name), 'wb') as file:
                file.write(b'another beginning')
            self.open_page()
            self.pick(dict(ALL_PICKS, **{'--end': name}), work)
            self.page.pick('--beg', os.path.join(work, 'other', name))
            self.page.click('#build')
            self.page.wait_for('return document.getElementById("message-end").textContent;',
                               'nothing said of the two files')
            self.assertIn(name, self.page.text('#message-end'))
            self.assertEqual(self.page.count('img, b'), 0)


class PageFromDisk(PageTests):
    """The zip, unpacked, opened as a file."""

    @classmethod
    def setUpClass(cls):
        cls.unpacked = tempfile.mkdtemp()
        with zipfile.ZipFile(ARGS.zip) as archive:
            top = {name.split('/')[0] for name in archive.namelist()}
            assert top == {os.path.basename(ARGS.page)}, top
            archive.extractall(cls.unpacked)
        cls.url = 'file://' + os.path.join(cls.unpacked, os.path.basename(ARGS.page), 'index.html')
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        browser.remove_tree(cls.unpacked)

    def test_the_zip_says_what_the_page_is_and_holds_the_licence(self):
        top = os.path.join(self.unpacked, os.path.basename(ARGS.page))
        with open(os.path.join(top, 'README.txt'), encoding='utf-8') as readme:
            text = readme.read()
        for words in ('open index.html', 'No file leaves this machine', 'LICENSE.txt'):
            self.assertIn(words, text)
        with open(os.path.join(top, 'LICENSE.txt'), 'rb') as licence, \
                open(os.path.join(SOURCE, 'LICENSE'), 'rb') as original:
            self.assertEqual(licence.read(), original.read())


class PageWithoutWhatItNeeds:
    engine = None

    def shown(self, javascript=True, before_the_page=''):
        server, url = browser.serve(ARGS.page)
        try:
            with browser.start_page(self.engine, javascript=javascript) as page:
                if before_the_page:
                    page.before_the_page(before_the_page)
                page.open(url)
                return page.text('main')
        finally:
            browser.stop_serving(server)

    def test_without_javascript_the_page_says_so(self):
        text = self.shown(javascript=False)
        self.assertIn('This page runs romlink with JavaScript, which is turned off', text)

    def test_without_webassembly_the_page_says_so(self):
        if self.engine == 'webkit':
            self.skipTest('WebKitWebDriver cannot run a script before the page')
        text = self.shown(before_the_page='delete window.WebAssembly;')
        self.assertIn('This browser cannot run WebAssembly', text)


def tests_for(engine):
    """Each group of tests bound to `engine`, named for it."""
    classes = {}
    # The page's looks and its accessibility, wherever the page comes from.
    mixins = {ServedPage: (looks.Looks, looks.Accessible),
              PageFromDisk: (looks.Looks, looks.Accessible)}
    for base in (ServedPage, PageFromDisk, PageWithoutWhatItNeeds):
        name = '%s_%s' % (base.__name__, engine)
        classes[name] = type(name, mixins.get(base, ()) + (base, unittest.TestCase),
                             {'engine': engine, 'native': ARGS.native})
    return classes


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--page', required=True)
    parser.add_argument('--native', required=True)
    parser.add_argument('--zip', required=True)
    parser.add_argument('--engine', choices=browser.ENGINES, default='chromium')
    ARGS, rest = parser.parse_known_args()
    ARGS.native = os.path.abspath(ARGS.native)
    browser.need_tools(ARGS.engine)
    globals().update(tests_for(ARGS.engine))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
