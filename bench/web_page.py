#!/usr/bin/python3
"""The measuring half of bench/web_page: see there. Every page time is the
page's own clock from the click on Build to the download link (the time
the page records on its body as data-build-ms); every native time is the
wall time of the native romlink started on the same files, in the same
rounds, so that whatever else loads the machine loads both sides.

web_page.py --page DIR --native ROMLINK --results DIR [--engines LIST]"""

import argparse
import datetime
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'web'))
import browser  # noqa: E402

MiB = 1024 * 1024
ROUNDS = 10
BIG_ROUNDS = 3
LONG_LIST_ROWS = 200000
HUGE = 2000 * MiB
# A build that takes longer than this is given up and reported as such,
# so that one slow engine cannot hold the whole run.
PATIENCE_S = 180

# The page's phases, timed on the page's own clock by wrapping what
# page.js calls, so that the page itself is measured as shipped: the click
# (the form's submit, seen first, in the capture phase), the files read
# and checked (RomlinkInputs.gather), the build handed to the worker
# (Worker.postMessage, which copies what it sends before returning), the
# worker's answer arriving, and the page's own stamp once the download
# link is made (data-build-ms).
PHASES_SCRIPT = r'''
const phases = window.benchPhases = {};
document.addEventListener('submit', function () {
  Object.keys(phases).forEach(function (key) { delete phases[key]; });
  phases.click = performance.now();
}, true);
const gather = RomlinkInputs.gather;
RomlinkInputs.gather = function () {
  const gathering = gather.apply(this, arguments);
  gathering.then(function () { phases.gathered = performance.now(); }, function () {});
  return gathering;
};
// Each read of a file's bytes made while the files are checked: how
// many, and how long each waited for its bytes.
const arrayBuffer = Blob.prototype.arrayBuffer;
Blob.prototype.arrayBuffer = function () {
  const reading = arrayBuffer.apply(this, arguments);
  if (phases.click !== undefined && phases.gathered === undefined) {
    const started = performance.now();
    const reads = phases.reads = phases.reads || [];
    reading.then(function () { reads.push(performance.now() - started); }, function () {});
  }
  return reading;
};
const post = Worker.prototype.postMessage;
Worker.prototype.postMessage = function (message) {
  if (message && message.type === 'build' && !this.benchWatched) {
    const handler = this.onmessage;
    this.onmessage = function (event) {
      if (event.data && event.data.type === 'done') phases.done = performance.now();
      return handler.apply(this, arguments);
    };
    this.benchWatched = true;
  }
  const posted = post.apply(this, arguments);
  if (message && message.type === 'build') phases.posted = performance.now();
  return posted;
};
'''

PHASE_NAMES = ('reading and checking the files (gather)', 'reads in gather',
               'a read, median', 'a read, slowest', 'posting to the worker',
               "worker: romlink's main()", 'worker: the rest, and the answer back',
               'making the download link')
MAIN = PHASE_NAMES.index("worker: romlink's main()")
READS = PHASE_NAMES.index('reads in gather')


def write_random(path, size):
    with open(path, 'wb') as file:
        left = size
        while left > 0:
            chunk = os.urandom(min(left, 16 * MiB))
            file.write(chunk)
            left -= len(chunk)


def made_once(path, size):
    """A file of random bytes, made at its first use and kept for the other
    engines: the big parts are made only where a case needs them."""
    if not os.path.exists(path):
        write_random(path, size)


def patch_list(rows, value=None):
    lines = ['offset,offset,value'] + [
        '%d,%d,%d' % (i * 61 % 4096, i * 61 % 4096, i % 256 if value is None else value)
        for i in range(rows)]
    return ('\n'.join(lines) + '\n').encode()


def native_run(native, directory, picks, output):
    arguments = browser.command_line_arguments(picks, output)
    started = time.perf_counter()
    run = subprocess.run(['romlink'] + arguments, executable=native, cwd=directory,
                         capture_output=True)
    return (time.perf_counter() - started) * 1000, run


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as file:
        while chunk := file.read(16 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


# --- The browser's memory ------------------------------------------------


def root_process(page):
    """The process whose descendants are the browser: the driver that
    started it (chromedriver, WebKitWebDriver), or the node bridge that
    puppeteer starts Firefox from. The harness does not say; its objects do."""
    if page.engine == 'firefox':
        return page.bridge.pid
    return page.driver.service.process.pid


def descendants(root):
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as stat:
                    parent = int(stat.read().rsplit(')', 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def resident_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open('/proc/%d/status' % pid) as status:
                for line in status:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1]) * 1024
                        break
        except OSError:
            pass  # ended meanwhile
    return total


class PeakMemory:
    """The browser's resident memory, summed over its processes, sampled
    every 5 ms; the processes are looked up again every 100 ms, since an
    engine may start one (a worker's, a download's) during the build."""

    def __init__(self, page):
        self.root = root_process(page)
        self.pids = descendants(self.root)
        self.start = resident_bytes(self.pids)
        self.peak = self.start
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        looked_up = time.monotonic()
        while self.running:
            if time.monotonic() - looked_up > 0.1:
                self.pids = descendants(self.root)
                looked_up = time.monotonic()
            self.peak = max(self.peak, resident_bytes(self.pids))
            time.sleep(0.005)

    def growth(self):
        self.running = False
        self.thread.join()
        return self.peak - self.start


# --- Builds in the page --------------------------------------------------


def open_page(page, url):
    page.open(url)
    page.script(PHASES_SCRIPT)


def page_timings(page):
    """The last build's click-to-link time, main()'s time and the phases,
    in milliseconds."""
    found = page.script('return {build: document.body.dataset.buildMs,'
                        ' main: document.body.dataset.mainMs, phases: window.benchPhases};')
    build_ms = float(found['build'])
    main_ms = float(found['main']) if found['main'] is not None else None
    phases = found['phases'] or {}
    if main_ms is None or not all(key in phases for key in ('click', 'gathered', 'posted', 'done')):
        return build_ms, main_ms, None
    worker = phases['done'] - phases['posted']
    reads = phases.get('reads') or [0]
    return build_ms, main_ms, (phases['gathered'] - phases['click'],
                               len(reads), statistics.median(reads), max(reads),
                               phases['posted'] - phases['gathered'],
                               main_ms, worker - main_ms,
                               build_ms - (phases['done'] - phases['click']))


def build(page, url, work, picks, output):
    open_page(page, url)
    paths = {option: os.path.join(work, name) for option, name in picks.items()}
    lines, status, download, _ = browser.build_in_page(page, paths, output, timeout=PATIENCE_S)
    build_ms, main_ms, phases = page_timings(page)
    return lines, status, download, build_ms, main_ms, phases


def spread(page_times, phases):
    main = "main(): %.1f ms; " % phases[MAIN] if phases else ''
    return main + 'fastest/slowest: %.0f/%.0f ms' % (min(page_times), max(page_times))


def median_phases(all_phases):
    all_phases = [phases for phases in all_phases if phases is not None]
    if not all_phases:
        return None
    return tuple(statistics.median(column) for column in zip(*all_phases))


class Results:
    def __init__(self):
        self.rows = []  # (engine, case, page ms, native ms, also, target, met)
        self.phases = []  # (engine, case, build ms, phases)
        self.left_out = []  # (engine, what, why)
        # (engine, first build ms, its main() ms, builds again ms, their
        # main() ms, one read ms, twenty reads ms)
        self.causes = []

    def add(self, *row):
        self.rows.append(row)
        print('%s | %s | %s | %s | %s | %s | %s' % row, file=sys.stderr, flush=True)


def typical(page, url, work, native, picks, results):
    page_times, natives, all_phases = [], [], []
    for _ in range(ROUNDS):
        _, status, _, build_ms, _, phases = build(page, url, work, picks, 'game.exe')
        assert status == 'exit status 0', status
        page_times.append(build_ms)
        all_phases.append(phases)
        natives.append(native_run(native, work, picks, 'game.exe')[0])
    median = statistics.median(page_times)
    phases = median_phases(all_phases)
    results.add(page.engine, 'typical build (1 MiB + ROM + 64 KiB, 64 rows), median of %d'
                % ROUNDS, median, statistics.median(natives),
                spread(page_times, phases), '<= 50 ms', median <= 50)
    results.phases.append((page.engine, 'typical build', median, phases))


# The list is written into the origin-private file system and handed to
# the page as the handle its picker gives: a handle is read anew at each
# build, which is what makes an edited list build again without a pick.
OPFS_SCRIPT = r'''
const root = await navigator.storage.getDirectory();
const handle = await root.getFileHandle('patches.csv', {create: true});
window.benchHandle = handle;
window.showOpenFilePicker = async function () { return [handle]; };
'''

REWRITE_SCRIPT = r'''
const writable = await window.benchHandle.createWritable();
await writable.write(arguments[0]);
await writable.close();
'''


def edited_list(page, url, work, native, picks, results):
    """Chromium only: file handles (showOpenFilePicker) are Chromium's."""
    open_page(page, url)
    page.script_async(OPFS_SCRIPT)
    page.script_async(REWRITE_SCRIPT, patch_list(64, 0).decode())
    # chromedriver refuses to click a file input, a script may.
    page.script('document.getElementById("pick-csv").click();')
    page.wait_for('return document.getElementById("pick-csv").files.length === 1;',
                  'the handle was not taken')
    for option in ('--beg', '--rom', '--end'):
        page.pick(option, os.path.join(work, picks[option]))
    page.type('#output-name', 'game.exe')
    page.wait_for('return document.body.dataset.ready === "true";', 'romlink did not start')
    page_times, natives, all_phases = [], [], []
    for round_number in range(ROUNDS):
        value = round_number + 1
        edited = patch_list(64, value)
        page.script_async(REWRITE_SCRIPT, edited.decode())
        with open(os.path.join(work, 'patches.csv'), 'wb') as file:
            file.write(edited)
        build_ms, _, phases = build_again(page)
        # The byte the list patched at the ROM's offset 0, from the
        # download (the page's Content-Security-Policy forbids a fetch).
        patched = page.download('game.exe')[MiB]
        assert patched == value, 'the build did not use the edited list: %r' % patched
        page_times.append(build_ms)
        all_phases.append(phases)
        natives.append(native_run(native, work, picks, 'game.exe')[0])
    with open(os.path.join(work, 'patches.csv'), 'wb') as file:
        file.write(patch_list(64))
    median = statistics.median(page_times)
    phases = median_phases(all_phases)
    results.add(page.engine, 'the same build after the list was edited (file handle, read anew), '
                'median of %d' % ROUNDS, median, statistics.median(natives),
                spread(page_times, phases), '<= 50 ms', median <= 50)
    results.phases.append((page.engine, 'after an edited list', median, phases))


def one_gib(page, url, work, native, picks, results):
    big = dict(picks, **{'--beg': 'big.bin'})
    made_once(os.path.join(work, 'big.bin'), 1024 * MiB)
    paths = {option: os.path.join(work, name) for option, name in big.items()}
    page_times, growths, natives, all_phases = [], [], [], []
    before = None
    for _ in range(BIG_ROUNDS):
        open_page(page, url)
        time.sleep(0.5)  # what the page's load set going is over
        memory = PeakMemory(page)
        before = before or (memory.start, len(memory.pids))
        _, status, _, _ = browser.build_in_page(page, paths, 'game.exe', timeout=PATIENCE_S)
        time.sleep(0.2)  # whatever the build set going shows by now
        growths.append(memory.growth())
        assert status == 'exit status 0', status
        build_ms, _, phases = page_timings(page)
        page_times.append(build_ms)
        all_phases.append(phases)
        natives.append(native_run(native, work, big, 'game.exe')[0])
    median = statistics.median(page_times)
    growth = max(growths) / MiB
    results.add(page.engine, '1 GiB beginning part, median of %d' % BIG_ROUNDS, median,
                statistics.median(natives),
                'memory growth %.1f MiB (largest of %d), over %.0f MiB resident in %d processes'
                % (growth, BIG_ROUNDS, before[0] / MiB, before[1]), '<= 1000 ms, < 256 MiB',
                median <= 1000 and growth < 256)
    results.phases.append((page.engine, '1 GiB beginning part', median, median_phases(all_phases)))


def long_list(page, url, work, native, picks, results):
    long = dict(picks, **{'--csv': 'long.csv'})
    lines, status, _, build_ms, _, _ = build(page, url, work, long, 'game.exe')
    shown = LONG_LIST_ROWS + 4
    assert status == 'exit status 0' and len(lines) == shown, (status, len(lines))
    results.add(page.engine, '200,000-row patch list (%d lines shown)' % shown, build_ms,
                native_run(native, work, long, 'game.exe')[0], '', '', True)


def wait_for_download(page, path, size):
    """Until `path` is whole: Chromium and Firefox write beside it and
    rename; MiniBrowser writes it under its own name, so only its size and
    its being closed tell."""
    folder = os.path.dirname(path)
    deadline = time.monotonic() + PATIENCE_S
    while True:
        partial = [name for name in os.listdir(folder)
                   if name.endswith('.crdownload') or name.endswith('.part')]
        if (os.path.exists(path) and os.path.getsize(path) == size and not partial and
                (page.engine != 'webkit' or not browser.held_open(path))):
            return
        if time.monotonic() > deadline:
            raise AssertionError('not downloaded in %d s: %r' % (PATIENCE_S, os.listdir(folder)))
        time.sleep(0.05)


def huge_part(page, url, work, native, picks, results):
    huge = dict(picks, **{'--beg': 'huge.bin'})
    made_once(os.path.join(work, 'huge.bin'), HUGE)
    _, status, download, build_ms, _, _ = build(page, url, work, huge, 'huge.exe')
    assert status == 'exit status 0' and download == 'huge.exe', (status, download)
    browser.empty_folder(page.downloads)
    if page.engine == 'chromium':
        page.driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                                    {'behavior': 'allow', 'downloadPath': page.downloads})
    target = os.path.join(page.downloads, 'huge.exe')
    size = HUGE + 4096 + 64 * 1024
    started = time.perf_counter()
    page.click('#download')
    wait_for_download(page, target, size)
    download_s = time.perf_counter() - started
    native_ms, _ = native_run(native, work, huge, 'huge.exe')
    same = sha256_of(target) == sha256_of(os.path.join(work, 'huge.exe'))
    os.remove(target)
    os.remove(os.path.join(work, 'huge.exe'))
    results.add(page.engine, '2000 MiB beginning part (download: %.1f s)' % download_s, build_ms,
                native_ms, 'same bytes as native' if same else 'BYTES DIFFER', 'joins', same)


def over_two_gib(page, url, work, native, picks, results):
    over = dict(picks, **{'--beg': 'over.bin'})
    lines, status, download, build_ms, _, _ = build(page, url, work, over, 'over.exe')
    _, run = native_run(native, work, over, 'over.exe')
    stderr = [text for channel, text in lines if channel == 'stderr']
    same = (stderr == run.stderr.decode().splitlines() and
            status == 'exit status %d' % run.returncode and download is None)
    results.add(page.engine, '2 GiB + 1 byte beginning part: "%s"' % '; '.join(stderr), build_ms,
                None, status, "the command line's line and status", same)


# A 4 KiB read of the picked beginning part, alone (median of 10), and
# twenty at once (median of 5), as many as the page makes at the click.
READS_SCRIPT = r'''
const file = document.getElementById('pick-beg').files[0];
function read(at) { return file.slice(at, at + 4096).arrayBuffer(); }
const alone = [];
for (let i = 0; i < 10; ++i) {
  const started = performance.now();
  await read(i * 65536);
  alone.push(performance.now() - started);
}
const together = [];
for (let i = 0; i < 5; ++i) {
  const started = performance.now();
  await Promise.all(Array.from({length: 20}, function (_, k) { return read(k * 40960); }));
  together.push(performance.now() - started);
}
return [alone, together];
'''


def build_again(page):
    """Build once more in the page as it is, its files picked already."""
    page.script('delete document.body.dataset.buildMs;')
    page.click('#build')
    page.wait_for('return document.body.dataset.buildMs !== undefined &&'
                  ' document.getElementById("exit-status").textContent !== "";',
                  'no exit status', PATIENCE_S)
    status = page.text('#exit-status')
    assert status == 'exit status 0', (status, page.text('#notice'))
    return page_timings(page)


def causes(page, url, work, native, picks, results):
    """What the typical build's phases are made of: main() once its code
    has run before (each page compiles romlink anew in its worker, and the
    first run of that code is the slow one), and what a read costs alone
    and among twenty."""
    _, status, _, first_ms, first_main, _ = build(page, url, work, picks, 'game.exe')
    assert status == 'exit status 0', status
    again = [build_again(page) for _ in range(ROUNDS // 2)]
    alone, together = page.script_async(READS_SCRIPT)
    results.causes.append((page.engine, first_ms, first_main,
                           statistics.median(build_ms for build_ms, _, _ in again),
                           statistics.median(main_ms for _, main_ms, _ in again),
                           statistics.median(alone), statistics.median(together)))


CASES = [('typical', typical), ('causes', causes), ('edited', edited_list), ('1gib', one_gib),
         ('long', long_list), ('2000mib', huge_part), ('over2gib', over_two_gib)]


def measure_engine(engine, url, work, native, picks, results, skip):
    page = browser.start_page(engine)
    try:
        for name, case in CASES:
            if case is edited_list and engine != 'chromium':
                continue
            if name in skip.get(engine, ()):
                results.left_out.append((engine, name, skip[engine][name]))
                continue
            try:
                case(page, url, work, native, picks, results)
            except AssertionError as error:
                results.left_out.append((engine, name, 'failed: %s' % error))
                print('%s, %s: %s' % (engine, name, error), file=sys.stderr, flush=True)
                # A build that hung leaves the window busy: a fresh one
                # for the next case.
                page.close()
                page = browser.start_page(engine)
    finally:
        page.close()


def versions():
    found = []
    for package in ('chromium', 'firefox-esr', 'libwebkit2gtk-4.1-0', 'emscripten'):
        run = subprocess.run(['dpkg-query', '-W', '-f', '${Version}', package],
                             capture_output=True, text=True)
        found.append('%s %s' % (package, run.stdout.strip() or '(not installed)'))
    try:
        with open(os.path.join(browser.PUPPETEER, 'package.json')) as file:
            found.append('puppeteer-core %s' % json.load(file)['version'])
    except OSError:
        pass
    return ', '.join(found)


def tree():
    """The commit measured, and whether the tree differed from it."""
    run = subprocess.run(['git', 'describe', '--always', '--dirty'], capture_output=True,
                         text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return run.stdout.strip() or 'unknown'


def load_average():
    with open('/proc/loadavg') as file:
        return file.read().split()[0]


def write_table(results, engines, command, started, load_before, path):
    text = ['# The browser page beside the native romlink', '',
            'Measured %s on this machine (%d cores), tree %s, with `%s`: %s. Load average '
            '(1 min) %s at the start and %s at the end of the run.' % (
                started, os.cpu_count(), tree(), command, versions(), load_before,
                load_average()),
            '',
            'Page times are the page\'s own clock from the click on Build to the download '
            'link; native times are the wall time of the native romlink of the same tree on '
            'the same files, taken in the same rounds.', '',
            '| engine | case | page, click to link | native romlink | also | target | met |',
            '|---|---|---|---|---|---|---|']
    for engine, name, page, native_time, also, target, met in results.rows:
        text.append('| %s | %s | %.1f ms | %s | %s | %s | %s |' % (
            engine, name, page, '%.1f ms' % native_time if native_time is not None else '',
            also, target, 'yes' if met else 'NO'))
    text += ['', '## Where the time goes', '',
             'Medians over the rounds, in ms, on the page\'s clock: each phase alone.', '',
             '| engine | case | click to link | ' + ' | '.join(PHASE_NAMES) + ' |',
             '|---|---|---|' + '---|' * len(PHASE_NAMES)]
    for engine, name, build_ms, phases in results.phases:
        text.append('| %s | %s | %.1f | %s |' % (
            engine, name, build_ms,
            ' | '.join(('%d' if i == READS else '%.1f') % phase for i, phase in enumerate(phases))
            if phases else 'not recorded'))
    if results.causes:
        text += ['', 'A first build in a freshly opened page, then %d more in the same page '
                 '(medians), and 4 KiB reads of the picked beginning part made from the page '
                 '(one alone, median of 10; twenty at once, median of 5), in ms:' % (ROUNDS // 2),
                 '', '| engine | first build | its main() | builds again | their main() '
                 '| one read | twenty reads at once |', '|---|---|---|---|---|---|---|']
        text += ['| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |' % row
                 for row in results.causes]
    if results.left_out:
        text += ['', '## Not measured', '']
        text += ['- %s, %s: %s' % row for row in results.left_out]
    not_run = [engine for engine in browser.ENGINES if engine not in engines]
    if not_run:
        text += ['', 'Engines not asked for in this run: %s.' % ', '.join(not_run)]
    text = '\n'.join(text) + '\n'
    print(text)
    with open(path, 'w') as file:
        file.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--page', required=True)
    parser.add_argument('--native', required=True)
    parser.add_argument('--results', required=True)
    parser.add_argument('--engines', default=','.join(browser.ENGINES),
                        help='a comma-separated list of: ' + ', '.join(browser.ENGINES))
    parser.add_argument('--skip', default='',
                        help='cases left out, as ENGINE:CASE[,ENGINE:CASE...]; CASE is one of: '
                        + ', '.join(name for name, _ in CASES))
    parser.add_argument('--command', default='bench/web_page',
                        help='the command named in the results')
    args = parser.parse_args()
    engines = [engine for engine in args.engines.split(',') if engine]
    unknown = [engine for engine in engines if engine not in browser.ENGINES]
    if unknown:
        parser.error('unknown engines: %s' % ', '.join(unknown))
    skip = {}
    for item in filter(None, args.skip.split(',')):
        engine, name = item.split(':', 1)
        skip.setdefault(engine, {})[name] = 'left out of this run (--skip)'
    native = os.path.abspath(args.native)
    started = datetime.datetime.now().strftime('%Y-%m-%d %H:%M')
    load_before = load_average()
    results = Results()
    server, url = browser.serve(os.path.abspath(args.page))
    with tempfile.TemporaryDirectory(dir=os.environ.get('TMPDIR', '/var/tmp')) as work:
        write_random(os.path.join(work, 'begin.bin'), MiB)
        write_random(os.path.join(work, 'game.rom'), 4096)
        write_random(os.path.join(work, 'end.bin'), 64 * 1024)
        with open(os.path.join(work, 'patches.csv'), 'wb') as file:
            file.write(patch_list(64))
        with open(os.path.join(work, 'long.csv'), 'wb') as file:
            file.write(patch_list(LONG_LIST_ROWS))
        with open(os.path.join(work, 'over.bin'), 'wb') as file:
            file.truncate(2048 * MiB + 1)
        picks = {'--beg': 'begin.bin', '--rom': 'game.rom', '--end': 'end.bin',
                 '--csv': 'patches.csv'}
        for engine in engines:
            missing = browser.missing_tools(engine)
            if missing:
                results.left_out.append((engine, 'every case', 'needs %s' % ', '.join(missing)))
                continue
            measure_engine(engine, url, work, native, picks, results, skip)
    browser.stop_serving(server)
    write_table(results, engines, args.command, started, load_before,
                os.path.join(args.results, 'web-page.md'))
    measured = all(row[-1] for row in results.rows)
    return 0 if measured and not any('failed' in why for _, _, why in results.left_out) else 1


if __name__ == '__main__':
    sys.exit(main())
