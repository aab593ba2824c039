#!/usr/bin/python3
"""The page, driven in headless Chromium as a user drives it, against the
command line built from the same tree: the same lines on the same channels,
the same exit status and the same output bytes, on a table of cases, with
the page served and opened from disk (the unpacked zip). Then what only the
page has: its pictures, keyboard use, files it cannot read, names that
look like code, and the requests it makes.

page_test.py --page DIR --native ROMLINK --zip ZIP"""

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

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARGS = None

BEGIN = bytes(range(256)) * 4 + b'MZ'
ROM = bytes((i * 7 + 3) % 256 for i in range(4096))
END = b'ending part\n' * 25
with open(os.path.join(SOURCE, 'sample', 'patches.csv'), 'rb') as sample_list:
    PATCHES = sample_list.read()
TWO_GIB_AND_ONE = (1 << 31) + 1
# Where headless Chromium calls home by itself, whatever its flags say.
BROWSERS_OWN_HOSTS = r' (https?://)?[a-z0-9.-]+\.(google\.com|googleapis\.com)(:443)?[/ ]'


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


class PageTests:
    """The tests that hold wherever the page comes from (url, set by each
    place before this starts the browser)."""
    driver = None

    @classmethod
    def setUpClass(cls):
        cls.outside, proxy = browser.record_outside_requests()
        cls.driver = browser.start_browser(proxy)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        browser.stop_serving(cls.outside)

    def open_page(self):
        self.driver.get(self.url)

    def pick(self, picks, directory):
        from selenium.webdriver.common.by import By
        for option, name in picks.items():
            self.driver.find_element(By.ID, browser.PICKERS[option]).send_keys(
                os.path.join(directory, name))

    def build(self, case, picks_directory, download_dir=None):
        self.open_page()
        picks = {option: os.path.join(picks_directory, name) for option, name in case.picks.items()}
        return browser.build_in_page(self.driver, picks, case.output, download_dir)

    def test_cases_answer_as_the_command_line(self):
        for case in CASES:
            with self.subTest(case=case.name), tempfile.TemporaryDirectory() as work:
                inputs = os.path.join(work, 'inputs')
                native = os.path.join(work, 'native')
                downloads = os.path.join(work, 'downloads')
                for directory in (inputs, native, downloads):
                    os.mkdir(directory)
                case.make(inputs)
                case.make(native)
                run, native_output = run_native(case, native)
                lines, status, download, _ = self.build(case, inputs, downloads)
                self.assertEqual([text for channel, text in lines if channel == 'stdout'],
                                 lines_of(run.stdout))
                self.assertEqual([text for channel, text in lines if channel == 'stderr'],
                                 lines_of(run.stderr))
                self.assertEqual(status, 'exit status %d' % run.returncode)
                if native_output is None:
                    self.assertIsNone(download)
                else:
                    self.assertEqual(download, case.output)
                    self.assertEqual(browser.downloaded(self.driver, downloads, case.output),
                                     native_output)

    def test_requests_stay_within_the_page(self):
        self.driver.get_log('browser')
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.build(CASES[0], work)
        # What the page asked for, as its own log shows it...
        base = self.url.rsplit('/', 1)[0] + '/'
        requested = []
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'] == 'Network.requestWillBeSent':
                requested.append(message['params']['request']['url'])
        self.assertTrue(requested)
        outside = [url for url in requested
                   if not url.startswith((base, 'blob:', 'data:'))]
        self.assertEqual(outside, [])
        # ...what reached the network from anywhere, its worker included
        # (but for Chromium's own calls home, which it makes with no page
        # open at all), and nothing the page's policy had to refuse.
        self.assertEqual([line for line in self.outside.requested
                          if not re.search(BROWSERS_OWN_HOSTS, line)], [])
        refused = [entry['message'] for entry in self.driver.get_log('browser')
                   if 'Content Security Policy' in entry['message']]
        self.assertEqual(refused, [])
        # The proxy does see a request that leaves the machine.
        self.driver.get('http://romlink-test.invalid/')
        self.assertTrue(any('romlink-test.invalid' in line for line in self.outside.requested))


class ServedPage(PageTests, unittest.TestCase):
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
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        case = Case('one patch', ALL_PICKS, 'game.exe', with_list(b'offset,offset,value\n1,1,0xAB\n'))
        with tempfile.TemporaryDirectory() as work:
            case.make(work)
            self.build(case, work)
        # The pictures follow the exit status.
        from selenium.webdriver.support.ui import WebDriverWait
        layout = self.driver.find_element(By.ID, 'layout-text')
        WebDriverWait(self.driver, 10).until(lambda driver: layout.is_displayed())
        self.assertIn('from byte offset %d' % len(BEGIN), layout.text)
        self.assertIn('Ending part: %d bytes' % len(END), layout.text)
        grid = self.driver.find_element(By.ID, 'rom-grid')
        grid.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.driver.find_element(By.ID, 'cell-info').text,
                         'Offset 1 (0x001): 0x%02X before, 0xAB after' % ROM[1])
        grid.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.driver.find_element(By.ID, 'cell-info').text,
                         'Offset 2 (0x002): 0x%02X, unchanged' % ROM[2])

    def test_keyboard_alone_reaches_every_control_and_builds(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        self.open_page()
        with tempfile.TemporaryDirectory() as work:
            CASES[0].make(work)
            self.pick(CASES[0].picks, work)
            reached = []
            for _ in range(12):
                ActionChains(self.driver).send_keys(Keys.TAB).perform()
                reached.append(self.driver.execute_script('return document.activeElement.id'))
                if reached[-1] == 'build':
                    break
            for control in ('pick-beg', 'pick-rom', 'pick-end', 'pick-csv', 'output-name', 'build'):
                self.assertIn(control, reached)
            self.assertEqual(self.driver.find_element(By.ID, 'output-name').get_attribute('value'),
                             'game.bin')
            ActionChains(self.driver).send_keys(Keys.ENTER).perform()
            status = self.driver.find_element(By.ID, 'exit-status')
            self.driver.implicitly_wait(0)
            for _ in range(500):
                if status.text:
                    break
                self.driver.execute_script('return 0')
            self.assertEqual(status.text, 'exit status 0')
            self.assertEqual(self.driver.execute_script('return document.activeElement.id'),
                             'build')

    def test_a_file_changed_after_picking_is_named_with_the_browsers_reason(self):
        def rewrite(path):
            with open(path, 'ab') as file:
                file.write(b'more')
            os.utime(path, (1, 1))
        for change, reason in ((os.remove, 'NotFoundError: '), (rewrite, 'NotReadableError: ')):
            with self.subTest(change=change.__name__), tempfile.TemporaryDirectory() as work:
                CASES[0].make(work)
                self.open_page()
                self.pick(CASES[0].picks, work)
                change(os.path.join(work, 'tail.bin'))
                lines, status, download, _ = browser.build_in_page(self.driver, {}, 'game.exe')
                self.assertEqual(len(lines), 1, lines)
                channel, text = lines[0]
                self.assertEqual(channel, 'stderr')
                self.assertTrue(text.startswith('Unable to read file tail.bin: ' + reason), text)
                self.assertEqual(status, 'exit status 1')
                self.assertIsNone(download)

    def test_dropped_files_go_to_their_row_or_where_they_fit(self):
        self.open_page()
        placed = self.driver.execute_script('''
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
            return ['pick-beg', 'pick-rom', 'pick-end', 'pick-csv'].map(
                id => document.getElementById(id).files[0].name)
                .concat(document.getElementById('output-name').value);
        ''')
        self.assertEqual(placed, ['emu.bin', 'game.rom', 'tail.bin', 'list.CSV', 'game.bin'])

    def test_names_that_look_like_code_stay_text(self):
        from selenium.webdriver.common.by import By
        name = '<img src=x onerror="document.title=1">.bin'
        case = Case('markup', dict(ALL_PICKS, **{'--beg': name}), '<b>game</b>.exe',
                    dict(STANDARD_FILES, **{name: BEGIN}))
        with tempfile.TemporaryDirectory() as work:
            case.make(work)
            lines, status, download, _ = self.build(case, work)
            self.assertEqual(lines[0], ('stdout', '%s: %d bytes.' % (name, len(BEGIN))))
            self.assertEqual(status, 'exit status 0')
            self.assertEqual(download, '<b>game</b>.exe')
            self.assertIn('<b>game</b>.exe', self.driver.find_element(By.ID, 'download').text)
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'img, b'), [])
            # Two different files of that name: the page's own notice.
            os.mkdir(os.path.join(work, 'other'))
            with open(os.path.join(work, 'other', name), 'wb') as file:
                file.write(b'another beginning')
            self.open_page()
            self.pick(dict(ALL_PICKS, **{'--end': name}), work)
            self.driver.find_element(By.ID, 'pick-beg').send_keys(os.path.join(work, 'other', name))
            self.driver.find_element(By.ID, 'build').click()
            self.assertIn(name, self.driver.find_element(By.ID, 'notice').text)
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'img, b'), [])


class PageFromDisk(PageTests, unittest.TestCase):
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


class PageWithoutWhatItNeeds(unittest.TestCase):
    def shown(self, before_the_page='', prefs=None):
        from selenium.webdriver.common.by import By
        server, url = browser.serve(ARGS.page)
        driver = browser.start_browser(prefs=prefs)
        try:
            if before_the_page:
                driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument',
                                       {'source': before_the_page})
            driver.get(url)
            return driver.find_element(By.TAG_NAME, 'main').text
        finally:
            driver.quit()
            browser.stop_serving(server)

    def test_without_javascript_the_page_says_so(self):
        text = self.shown(prefs={'profile.managed_default_content_settings.javascript': 2})
        self.assertIn('This page runs romlink with JavaScript, which is turned off', text)

    def test_without_webassembly_the_page_says_so(self):
        text = self.shown('delete window.WebAssembly;')
        self.assertIn('This browser cannot run WebAssembly', text)


def main():
    global ARGS
    browser.need_tools()
    parser = argparse.ArgumentParser()
    parser.add_argument('--page', required=True)
    parser.add_argument('--native', required=True)
    parser.add_argument('--zip', required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.native = os.path.abspath(ARGS.native)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
