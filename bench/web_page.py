#!/usr/bin/python3
"""The measuring half of bench/web_page: see there. Every page time is the
page's own clock from the click on Build to the download link (the time
the page records on its body as data-build-ms); every native time is the
wall time of the native romlink started on the same files."""

import argparse
import glob
import hashlib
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


def write_random(path, size):
    with open(path, 'wb') as file:
        left = size
        while left > 0:
            chunk = os.urandom(min(left, 16 * MiB))
            file.write(chunk)
            left -= len(chunk)


def patch_list(rows):
    lines = ['offset,offset,value'] + ['%d,%d,%d' % (i * 61 % 4096, i * 61 % 4096, i % 256)
                                       for i in range(rows)]
    return ('\n'.join(lines) + '\n').encode()


def native_ms(native, directory, arguments):
    started = time.perf_counter()
    run = subprocess.run(['romlink'] + arguments, executable=native, cwd=directory,
                         capture_output=True)
    elapsed = (time.perf_counter() - started) * 1000
    return elapsed, run


def browser_processes(driver):
    """The pids of the browser that chromedriver started, and their children."""
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as stat:
                    parent = int(stat.read().rsplit(')', 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [driver.service.process.pid]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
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
        except OSError:
            pass
    return total


class PeakMemory:
    """Samples the browser's resident memory every 5 ms while it lives."""

    def __init__(self, driver):
        self.pids = browser_processes(driver)
        self.start = resident_bytes(self.pids)
        self.peak = self.start
        self.running = True
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()

    def sample(self):
        while self.running:
            self.peak = max(self.peak, resident_bytes(self.pids))
            time.sleep(0.005)

    def growth(self):
        self.running = False
        self.thread.join()
        return self.peak - self.start


def page_build(driver, url, directory, picks, output, download_dir=None):
    driver.get(url)
    paths = {option: os.path.join(directory, name) for option, name in picks.items()}
    return browser.build_in_page(driver, paths, output, download_dir, timeout=300)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as file:
        while chunk := file.read(16 * MiB):
            digest.update(chunk)
    return digest.hexdigest()


def main():
    browser.need_tools()
    parser = argparse.ArgumentParser()
    parser.add_argument('--page', required=True)
    parser.add_argument('--native', required=True)
    parser.add_argument('--results', required=True)
    args = parser.parse_args()
    native = os.path.abspath(args.native)
    server, url = browser.serve(os.path.abspath(args.page))
    driver = browser.start_browser()
    rows = []
    with tempfile.TemporaryDirectory(dir=os.environ.get('TMPDIR', '/var/tmp')) as work:
        write_random(os.path.join(work, 'begin.bin'), MiB)
        write_random(os.path.join(work, 'game.rom'), 4096)
        write_random(os.path.join(work, 'end.bin'), 64 * 1024)
        with open(os.path.join(work, 'patches.csv'), 'wb') as file:
            file.write(patch_list(64))
        picks = {'--beg': 'begin.bin', '--rom': 'game.rom', '--end': 'end.bin',
                 '--csv': 'patches.csv'}

        # A typical build, in alternating rounds.
        page_times, main_times, native_times = [], [], []
        for _ in range(ROUNDS):
            _, status, _, build_ms = page_build(driver, url, work, picks, 'game.exe')
            assert status == 'exit status 0', status
            page_times.append(build_ms)
            main_times.append(float(driver.execute_script('return document.body.dataset.mainMs')))
            native_times.append(native_ms(native, work, browser.command_line_arguments(picks, 'game.exe'))[0])
        typical = statistics.median(page_times)
        rows.append(('typical build (1 MiB + ROM + 64 KiB, 64 rows), median of %d' % ROUNDS,
                     typical, statistics.median(native_times),
                     "romlink's main() in the page: %.1f ms" % statistics.median(main_times),
                     '<= 50 ms', typical <= 50))

        # A long patch list: a line per row, all shown.
        with open(os.path.join(work, 'long.csv'), 'wb') as file:
            file.write(patch_list(200000))
        long_list = dict(picks, **{'--csv': 'long.csv'})
        lines, status, _, long_ms = page_build(driver, url, work, long_list, 'game.exe')
        assert status == 'exit status 0' and len(lines) == 200004, (status, len(lines))
        rows.append(('200,000-row patch list (200,004 lines shown)', long_ms,
                     native_ms(native, work, browser.command_line_arguments(long_list, 'game.exe'))[0], '', '', True))

        # A 1 GiB beginning part: time and the browser's memory growth.
        write_random(os.path.join(work, 'big.bin'), 1024 * MiB)
        big = dict(picks, **{'--beg': 'big.bin'})
        page_times, growths, native_times = [], [], []
        for _ in range(3):
            driver.get(url)
            time.sleep(0.5)
            peak = PeakMemory(driver)
            _, status, _, build_ms = browser.build_in_page(
                driver, {o: os.path.join(work, n) for o, n in big.items()}, 'game.exe')
            time.sleep(0.2)  # whatever the build set going shows by now
            growths.append(peak.growth())
            assert status == 'exit status 0', status
            page_times.append(build_ms)
            native_times.append(native_ms(native, work, browser.command_line_arguments(big, 'game.exe'))[0])
        gib_ms = statistics.median(page_times)
        growth = max(growths) / MiB
        rows.append(('1 GiB beginning part, median of 3', gib_ms, statistics.median(native_times),
                     '%.1f MiB (largest of 3)' % growth, '<= 1000 ms, < 256 MiB',
                     gib_ms <= 1000 and growth < 256))
        os.remove(os.path.join(work, 'big.bin'))

        # 2000 MiB: joined, downloaded, and the same bytes as the native build's.
        write_random(os.path.join(work, 'huge.bin'), 2000 * MiB)
        huge = dict(picks, **{'--beg': 'huge.bin'})
        downloads = os.path.join(work, 'downloads')
        os.mkdir(downloads)
        _, status, download, huge_ms = page_build(driver, url, work, huge, 'huge.exe', downloads)
        assert status == 'exit status 0', status
        started = time.perf_counter()
        driver.find_element('id', 'download').click()
        target = os.path.join(downloads, 'huge.exe')
        expected = 2000 * MiB + 4096 + 64 * 1024
        while not (os.path.exists(target) and os.path.getsize(target) == expected
                   and not glob.glob(os.path.join(downloads, '*.crdownload'))):
            time.sleep(0.05)
        download_s = time.perf_counter() - started
        huge_native, _ = native_ms(native, work, browser.command_line_arguments(huge, 'huge.exe'))
        same = sha256_of(target) == sha256_of(os.path.join(work, 'huge.exe'))
        rows.append(('2000 MiB beginning part (download: %.1f s)' % download_s, huge_ms,
                     huge_native, 'same bytes as native' if same else 'BYTES DIFFER',
                     'joins', same))
        os.remove(target)
        os.remove(os.path.join(work, 'huge.exe'))
        os.remove(os.path.join(work, 'huge.bin'))

        # Over 2 GiB: the command line's own line and status.
        with open(os.path.join(work, 'over.bin'), 'wb') as file:
            file.truncate(2048 * MiB + 1)
        over = dict(picks, **{'--beg': 'over.bin'})
        lines, status, download, over_ms = page_build(driver, url, work, over, 'over.exe')
        _, run = native_ms(native, work, browser.command_line_arguments(over, 'over.exe'))
        stderr = [text for channel, text in lines if channel == 'stderr']
        same = (stderr == run.stderr.decode().splitlines() and
                status == 'exit status %d' % run.returncode and download is None)
        rows.append(('2 GiB + 1 byte beginning part: "%s"' % '; '.join(stderr), over_ms, None,
                     status, "the command line's line and status", same))
    driver.quit()
    browser.stop_serving(server)

    table = ['| case | page, click to link | native romlink | also | target | met |',
             '|---|---|---|---|---|---|']
    for name, page, native_time, also, target, met in rows:
        table.append('| %s | %.1f ms | %s | %s | %s | %s |' % (
            name, page, '%.1f ms' % native_time if native_time is not None else '',
            also, target, 'yes' if met else 'NO'))
    text = '\n'.join(table) + '\n'
    print(text)
    with open(os.path.join(args.results, 'web-page.md'), 'w') as file:
        file.write(text)
    return 0 if all(row[-1] for row in rows) else 1


if __name__ == '__main__':
    sys.exit(main())
