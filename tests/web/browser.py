"""Headless Chromium for the page's tests and benchmark: finding the tools,
starting the browser, serving the page, and one build as a user makes it.
Runs under Debian's /usr/bin/python3, which has Selenium."""

import functools
import http.server
import os
import shutil
import socketserver
import sys
import threading
import time

SKIPPED = 77
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
PICKERS = {'--beg': 'pick-beg', '--rom': 'pick-rom', '--end': 'pick-end', '--csv': 'pick-csv'}


def command_line_arguments(picks, output):
    """romlink's arguments as the page gives them: each picked file by its
    name, in a fixed order, and the output name last where there is one."""
    arguments = []
    for option in ('--beg', '--rom', '--end', '--csv'):
        if option in picks:
            arguments += [option, picks[option]]
    return arguments + ([output] if output else [])


def need_tools():
    """Skips (status 77), naming what is missing, where a tool is not
    installed; fails instead where every tool must be there."""
    missing = [tool for tool in (CHROMIUM, CHROMEDRIVER) if not os.access(tool, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append('python3-selenium')
    if not missing:
        return
    names = ', '.join(os.path.basename(tool) for tool in missing)
    if os.environ.get('ROMLINK_REQUIRE_TEST_TOOLS') == 'ON':
        sys.exit('FAILED: needs %s, which this machine lacks' % names)
    print('SKIPPED: needs %s, which this machine lacks' % names)
    sys.exit(SKIPPED)


def start_browser(*extra_arguments, prefs=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # As root Chromium needs --no-sandbox; the rest keep it from reaching
    # out on its own, so that the network log holds only the page's.
    for argument in ('--headless=new', '--no-sandbox', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync', '--no-first-run',
                     '--disable-dev-shm-usage') + extra_arguments:
        options.add_argument(argument)
    if prefs:
        options.add_experimental_option('prefs', prefs)
    options.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class RecordingHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files quietly, noting each path asked for in server.requested."""

    def send_head(self):
        self.server.requested.append(self.path)
        return super().send_head()

    def log_message(self, *args):
        pass


def serve(directory):
    """Serves `directory` on a free local port; gives the server and its URL."""
    server = http.server.ThreadingHTTPServer(
        ('127.0.0.1', 0), functools.partial(RecordingHandler, directory=directory))
    server.requested = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, 'http://127.0.0.1:%d/index.html' % server.server_address[1]


class OutsideHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.server.requested.append(self.rfile.readline(4096).decode('latin-1').strip())


def record_outside_requests():
    """A proxy for every server but the loopback one: it notes the first line
    of each request the browser (its workers included) sends out, in
    .requested, and answers none."""
    server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), OutsideHandler)
    server.daemon_threads = True
    server.requested = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, '--proxy-server=http://127.0.0.1:%d' % server.server_address[1]


def stop_serving(server):
    server.shutdown()
    server.server_close()


def build_in_page(driver, picks, output_name, download_dir=None, timeout=60):
    """Picks the files ({'--beg': path, ...}), types the output name,
    clicks Build and waits for the exit status. Gives the console lines as
    (channel, text), the status text, the download's name and the build's
    time in milliseconds, click to link."""
    from selenium.webdriver.common.by import By
    if download_dir is not None:
        driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                               {'behavior': 'allow', 'downloadPath': download_dir})
    for option, path in picks.items():
        driver.find_element(By.ID, PICKERS[option]).send_keys(path)
    name = driver.find_element(By.ID, 'output-name')
    name.clear()
    if output_name:
        name.send_keys(output_name)
    # As a user would, who takes longer to pick files than romlink takes
    # to start.
    deadline = time.monotonic() + timeout
    while driver.execute_script('return document.body.dataset.ready') != 'true':
        if time.monotonic() > deadline:
            raise AssertionError('romlink did not start in the page')
        time.sleep(0.01)
    driver.find_element(By.ID, 'build').click()
    status = driver.find_element(By.ID, 'exit-status')
    while status.text == '':
        if time.monotonic() > deadline:
            raise AssertionError('no exit status after %d s; notice: %r' % (
                timeout, driver.find_element(By.ID, 'notice').text))
        time.sleep(0.01)
    lines = driver.execute_script(
        'return Array.from(document.querySelectorAll("#console [data-channel]"),'
        ' line => [line.dataset.channel, line.textContent]);')
    link = driver.find_element(By.ID, 'download')
    download = link.get_attribute('download') if link.is_displayed() else None
    build_ms = float(driver.execute_script('return document.body.dataset.buildMs'))
    return [tuple(line) for line in lines], status.text, download, build_ms


def downloaded(driver, download_dir, name, timeout=120):
    """Clicks the download link and gives the file's bytes once it is whole."""
    from selenium.webdriver.common.by import By
    driver.find_element(By.ID, 'download').click()
    path = os.path.join(download_dir, name)
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) or any(n.endswith('.crdownload') for n in os.listdir(download_dir)):
        if time.monotonic() > deadline:
            raise AssertionError('%s was not downloaded: %r' % (name, os.listdir(download_dir)))
        time.sleep(0.02)
    with open(path, 'rb') as file:
        return file.read()


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
