"""What a user does with the page from day to day, in any engine: edits a
file and builds again, picks two files of one name, makes a mistake, drops
files. A mixin for the page's test classes: it needs `page` (a
browser.Page), `engine`, `url`, `native` (the native romlink to compare
with) and `open_page()`."""

import os
import subprocess
import tempfile

import browser

BEGIN = b'MZ' + bytes(range(256)) * 3
ROM = bytes((i * 13 + 5) % 256 for i in range(4096))
LIST = b'offset,offset,value\n1,1,1\n3,3,1\n'
FILES = {'emu.bin': BEGIN, 'game.rom': ROM, 'patches.csv': LIST}
PICKS = {'--beg': 'emu.bin', '--rom': 'game.rom', '--csv': 'patches.csv'}
REFUSED = 'Not built'


def make_files(directory, files):
    """Each file of `files` (name -> bytes, or a length for a sparse file
    of zeros)."""
    for name, data in files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as file:
            if isinstance(data, int):
                file.truncate(data)
            else:
                file.write(data)


def rewrite(path, data):
    """Rewrites a file as an editor saves it, a little later than before,
    so that its modification time moves on as it would."""
    with open(path, 'wb') as file:
        file.write(data)
    later = os.stat(path).st_mtime + 2
    os.utime(path, (later, later))


def lines_of(data):
    lines = data.decode('utf-8').split('\n')
    if lines[-1] == '':
        lines.pop()
    return lines


class EverydayUse:
    engine = None
    native = None

    def native_run(self, directory, picks, output='game.exe'):
        """romlink's lines, status and output, run natively on the files in
        `directory` as they are now."""
        run = subprocess.run(['romlink'] + browser.command_line_arguments(picks, output),
                             executable=self.native, cwd=directory, capture_output=True,
                             timeout=60)
        path = os.path.join(directory, output)
        image = None
        if output and os.path.exists(path):
            with open(path, 'rb') as file:
                image = file.read()
            os.remove(path)
        return lines_of(run.stdout), lines_of(run.stderr), 'exit status %d' % run.returncode, image

    def page_result(self):
        lines = self.page.script('return Array.from(document.querySelectorAll('
                                 '"#console [data-channel]"), line => [line.dataset.channel,'
                                 ' line.textContent]);')
        return ([text for channel, text in lines if channel == 'stdout'],
                [text for channel, text in lines if channel == 'stderr'],
                self.page.text('#exit-status'))

    def click_build(self):
        self.page.script('document.getElementById("exit-status").textContent = "";')
        self.page.click('#build')
        self.page.wait_for('return document.getElementById("exit-status").textContent;',
                           'no exit status', timeout=60)

    def picked_page(self, directory, picks=PICKS, output='game.exe'):
        self.open_page()
        picks = {option: os.path.join(directory, name) for option, name in picks.items()}
        return browser.build_in_page(self.page, picks, output)

    def name_output(self, name='game.exe'):
        self.page.type('#output-name', name)

    def row_message(self, option):
        return self.page.text('#message-' + option[2:])

    def assert_as_the_command_line_now(self, directory, picks=PICKS):
        stdout, stderr, status, image = self.native_run(directory, picks)
        self.assertEqual(self.page_result(), (stdout, stderr, status))
        if image is not None:
            self.assertEqual(self.page.download('game.exe'), image)

    def assert_refused_with_a_way_to_pick_again(self, option, name):
        self.assertEqual(self.page.text('#exit-status'), REFUSED)
        self.assertEqual(self.page_result()[:2], ([], []))
        self.assertEqual(self.page.count('#download-line:not([hidden])'), 0)
        message = self.row_message(option)
        self.assertIn(name, message)
        self.assertIn('pick it again', message)
        button = '#message-%s button' % option[2:]
        self.assertEqual(self.page.text(button), 'Pick %s again' % name)
        self.assertEqual(self.page.script('return document.activeElement.matches(arguments[0]);',
                                          button), True)

    def test_an_edited_file_builds_as_it_is_now_or_is_refused(self):
        """Never a build from a mix of old and new bytes, nor from the old
        file silently: the command line reads each file as it is when it
        runs. WebKit lets the page read a picked file anew; the other
        engines only refuse."""
        edits = [
            ('a value changed, same length', 'patches.csv', LIST.replace(b'3,3,1', b'3,3,9')),
            ('a value made longer', 'patches.csv', LIST.replace(b'1,1,1', b'1,1,0x11')),
            ('a row added', 'patches.csv', LIST + b'5,5,5\n'),
            ('a row removed', 'patches.csv', b'offset,offset,value\n1,1,1\n'),
            ('the ROM patched', 'game.rom', ROM[:10] + b'\xff' + ROM[11:]),
            ('the beginning part rebuilt', 'emu.bin', BEGIN[:-1] + b'!'),
            ('the beginning part grown', 'emu.bin', BEGIN + b'more'),
        ]
        option_of = {name: option for option, name in PICKS.items()}
        for edit, name, data in edits:
            with self.subTest(edit=edit), tempfile.TemporaryDirectory() as work:
                make_files(work, FILES)
                _, status, _, _ = self.picked_page(work)
                self.assertEqual(status, 'exit status 0')
                rewrite(os.path.join(work, name), data)
                self.click_build()
                if self.page.text('#exit-status') == REFUSED:
                    self.assert_refused_with_a_way_to_pick_again(option_of[name], name)
                    self.assertNotEqual(self.engine, 'webkit', 'WebKit reads a file anew')
                elif self.engine == 'firefox' and edit == 'the beginning part grown':
                    # Firefox reads a part only up to the size it had when
                    # picked, and a part is too large to read whole to see
                    # whether it grew: the build is of the part as picked.
                    self.assertEqual(self.page.text('#exit-status'), 'exit status 0')
                else:
                    self.assertEqual(self.engine, 'webkit', 'a changed file passed')
                    self.assert_as_the_command_line_now(work)

    def test_picking_again_builds_the_file_as_it_is_now(self):
        with tempfile.TemporaryDirectory() as work:
            make_files(work, FILES)
            self.picked_page(work)
            rewrite(os.path.join(work, 'patches.csv'), LIST + b'7,7,0x77\n')
            self.click_build()
            if self.engine != 'webkit':
                self.assert_refused_with_a_way_to_pick_again('--csv', 'patches.csv')
                # What the button does before the browser's picker opens;
                # the picker itself cannot be driven here.
                self.page.script('document.getElementById("pick-csv").value = "";')
                self.page.pick('--csv', os.path.join(work, 'patches.csv'))
                self.assertEqual(self.row_message('--csv'), '')
                self.click_build()
            self.assert_as_the_command_line_now(work)
            self.assertIn('game.exe: byte 0x77 patched at offset 7.', self.page_result()[0])

    def test_two_different_files_of_one_name_never_pass_for_one(self):
        """Same name, size and modification time, other bytes: refused on
        the row. The same file picked twice, or an identical copy, builds."""
        cases = [
            ('other bytes', b'MZ' + bytes(reversed(range(256))) * 3, False),
            ('the same bytes', BEGIN, True),
        ]
        for case, other, builds in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as work:
                make_files(work, dict(FILES, **{'b/emu.bin': other}))
                stamp = os.stat(os.path.join(work, 'emu.bin')).st_mtime
                os.utime(os.path.join(work, 'b', 'emu.bin'), (stamp, stamp))
                self.open_page()
                for option, name in PICKS.items():
                    self.page.pick(option, os.path.join(work, name))
                self.page.pick('--end', os.path.join(work, 'b', 'emu.bin'))
                self.name_output()
                self.page.wait_for('return document.body.dataset.ready', 'romlink not ready')
                self.click_build()
                if builds:
                    self.assert_as_the_command_line_now(
                        work, dict(PICKS, **{'--end': 'emu.bin'}))
                else:
                    self.assertEqual(self.page.text('#exit-status'), REFUSED)
                    self.assertIn('Two different files are both named "emu.bin" (--beg and --end)',
                                  self.row_message('--end'))

    def test_mistakes_are_told_on_their_row_in_plain_words(self):
        """Each failure romlink hands the page as values, told on the row of
        the file at fault, with the line and the numbers as romlink read
        them; romlink's own lines stay as the command line's."""
        with_end = dict(PICKS, **{'--end': 'tail.bin'})
        cases = [
            ('offsets that differ', {'patches.csv': b'o,o,v\n1,1,1\n0x10,017,1\n'}, PICKS,
             '--csv', 'Line 3 of patches.csv, “0x10,017,1”: its first two cells give different '
             'offsets (16 and 15); both must give the offset to patch.'),
            ('a cell with no number', {'patches.csv': b'o,o,v\n5,x,3\n'}, PICKS, '--csv',
             'Line 2 of patches.csv, “5,x,3”: one of its first three cells holds no number.'),
            ('a number out of range', {'patches.csv': b'o,o,v\r\n1,1,1\r\n2,2,-0x80000001\r\n'},
             PICKS, '--csv', 'Line 3 of patches.csv, “2,2,-0x80000001”: a number is out of '
             'range (romlink takes −2147483648 to 2147483647).'),
            ('an offset past the ROM', {'patches.csv': b'o,o,v\n0x1000,4096,1\n'}, PICKS, '--csv',
             'Line 2 of patches.csv, “0x1000,4096,1”: offset 4096 is outside the ROM, whose '
             'offsets run from 0 to 4095.'),
            ('a negative offset', {'patches.csv': b'o,o,v\n -1,-1,1\n'}, PICKS, '--csv',
             'Line 2 of patches.csv, “ -1,-1,1”: offset -1 is outside the ROM, whose '
             'offsets run from 0 to 4095.'),
            ('a short ROM', {'game.rom': ROM[:4000]}, PICKS, '--rom',
             'game.rom is 4000 bytes; a ROM image must be exactly 4096 bytes.'),
            ('an empty beginning part', {'emu.bin': b''}, PICKS, '--beg',
             'emu.bin is empty; a part must hold at least one byte.'),
            ('an empty ending part', {'tail.bin': b''}, with_end, '--end',
             'tail.bin is empty; a part must hold at least one byte.'),
            ('an ending part too large to hold', {'tail.bin': 1 << 31}, with_end, '--end',
             'tail.bin is too large for romlink to hold (File too large).'),
        ]
        for case, files, picks, option, words in cases:
            with self.subTest(case=case), tempfile.TemporaryDirectory() as work:
                make_files(work, dict(FILES, **files))
                self.picked_page(work, picks)
                self.assert_as_the_command_line_now(work, picks)
                self.assertEqual(self.row_message(option), words)
                self.assertEqual([other for other in picks if other != option and
                                  self.row_message(other) != ''], [])
                self.assertEqual(self.page.script(
                    'return document.getElementById(arguments[0]).getAttribute("aria-invalid");',
                    'pick-' + option[2:]), 'true')

    def test_a_rom_of_the_wrong_size_is_told_at_picking(self):
        with tempfile.TemporaryDirectory() as work:
            make_files(work, {'short.rom': ROM[:4095]})
            self.open_page()
            self.page.pick('--rom', os.path.join(work, 'short.rom'))
            self.page.wait_for('return document.getElementById("message-rom").textContent;',
                               'nothing said of the ROM')
            self.assertEqual(self.row_message('--rom'),
                             'short.rom is 4095 bytes; a ROM image must be exactly 4096 bytes.')

    def test_nothing_picked_asks_for_the_files_beside_the_usage(self):
        with tempfile.TemporaryDirectory() as work:
            self.picked_page(work, picks={}, output='')
            stdout, stderr, status, _ = self.native_run(work, {}, output='')
            self.assertEqual(self.page_result(), (stdout, stderr, status))
            self.assertEqual(self.page.text('#notice'),
                             'Pick the beginning part, the ROM and the list.')
            for option in ('--beg', '--rom', '--csv'):
                self.assertTrue(self.row_message(option).startswith('Required: pick'), option)
            self.assertEqual(self.row_message('--end'), '')
            required = self.page.script('return Array.from(document.querySelectorAll('
                                        '"input[type=file]"), input => input.getAttribute('
                                        '"aria-required"));')
            self.assertEqual(required, ['true', 'true', None, 'true'])

    def test_drops_say_where_each_file_went(self):
        self.open_page()
        drop = '''
            const transfer = new DataTransfer();
            arguments[1].forEach(name => transfer.items.add(new File(['x'], name)));
            document.querySelector(arguments[0]).dispatchEvent(new DragEvent('drop',
                {bubbles: true, cancelable: true, dataTransfer: transfer}));'''
        names = ('return ["pick-beg", "pick-rom", "pick-end", "pick-csv"].map(id =>'
                 ' (document.getElementById(id).files[0] || {name: null}).name);')
        # On a row: there, whatever its name, and only the first.
        self.page.script(drop, '[data-option="--beg"] label', ['list.csv', 'two.bin'])
        report = self.page.wait_for('return document.getElementById("drop-report").textContent;',
                                    'no word of the drop')
        self.assertEqual(self.page.script(names), ['list.csv', None, None, None])
        self.assertIn('list.csv → --beg', report)
        self.assertIn('Not used: two.bin', report)
        # Elsewhere: each where it fits.
        self.page.script('document.getElementById("drop-report").textContent = "";')
        self.page.script(drop, '#drop-zone', ['rows.csv', 'tail.bin'])
        report = self.page.wait_for('return document.getElementById("drop-report").textContent;',
                                    'no word of the drop')
        self.assertEqual(self.page.script(names), ['list.csv', None, 'tail.bin', 'rows.csv'])
        self.assertEqual(report, 'Dropped: rows.csv → --csv (the patch list); '
                                 'tail.bin → --end (the ending part).')

    def test_files_picked_with_handles_are_read_anew_at_each_build(self):
        """Where the browser gives file handles, an edited list simply
        builds again. The handles are the origin-private file system's,
        which a test can rewrite, given through the browser's own picker."""
        if self.engine != 'chromium' or not self.url.startswith('http'):
            self.skipTest('file handles: Chromium, on a served page')
        with tempfile.TemporaryDirectory() as work:
            make_files(work, FILES)
            self.open_page()
            self.page.pick('--beg', os.path.join(work, 'emu.bin'))
            self.page.pick('--rom', os.path.join(work, 'game.rom'))
            self.name_output()
            self.page.script_async('''
                const root = await navigator.storage.getDirectory();
                const handle = await root.getFileHandle('patches.csv', {create: true});
                window.listHandle = handle;
                window.showOpenFilePicker = async () => [handle];''')
            write_handle = '''
                const writable = await window.listHandle.createWritable();
                await writable.write(arguments[0]);
                await writable.close();'''
            self.page.script_async(write_handle, LIST.decode())
            self.page.script('document.getElementById("pick-csv").click();')
            self.page.wait_for('return document.getElementById("pick-csv").files.length;',
                               'the handle was not taken')
            self.page.wait_for('return document.body.dataset.ready', 'romlink not ready')
            for rows in (LIST, LIST + b'7,7,0x77\n', b'offset,offset,value\n2,2,2\n'):
                self.page.script_async(write_handle, rows.decode())
                rewrite(os.path.join(work, 'patches.csv'), rows)
                self.click_build()
                self.assert_as_the_command_line_now(work)

    def test_a_refused_file_picker_leaves_the_plain_one(self):
        """Where the browser refuses its handle picker, the row says so and
        the input's own dialog opens from the next click on."""
        if self.engine != 'chromium':
            self.skipTest('the handle picker: Chromium')
        self.open_page()
        self.page.script('''
            window.showOpenFilePicker = async () => {
              throw new DOMException('Not here.', 'SecurityError');
            };
            window.plainDialogs = 0;
            document.getElementById('pick-csv').addEventListener('click', event => {
              if (!event.defaultPrevented) ++window.plainDialogs;
              event.preventDefault();  // no dialog a test cannot close
            });''')
        self.page.script('document.getElementById("pick-csv").click();')
        message = self.page.wait_for('return document.getElementById("message-csv").textContent;',
                                     'nothing said of the refused picker')
        self.assertIn('would not open its file picker (SecurityError)', message)
        self.assertEqual(self.page.script('return window.plainDialogs;'), 0)
        self.page.script('document.getElementById("pick-csv").click();')
        self.assertEqual(self.page.script('return window.plainDialogs;'), 1)
