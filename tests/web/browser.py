"""The browsers the page's tests and benchmark drive: Debian's Chromium
(Selenium and chromedriver), Firefox ESR (puppeteer-core over WebDriver
BiDi, through firefox_bridge.js) and WebKitGTK's MiniBrowser (Selenium and
WebKitWebDriver, on a virtual X display). Each is wrapped in a Page with the
same few calls, so that a test is written once for every engine; also
serving the page, a proxy that records what leaves the machine, and one
build as a user makes it. Runs under Debian's /usr/bin/python3, which has
Selenium."""

import atexit
import contextlib
import functools
import http.server
import json
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
FIREFOX = '/usr/bin/firefox-esr'
FIREFOX_BRIDGE = os.path.join(HERE, 'firefox_bridge.js')
PUPPETEER = os.path.join(HERE, 'node_modules', 'puppeteer-core')
WEBKIT_DRIVER = '/usr/bin/WebKitWebDriver'
MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
XVFB = '/usr/bin/Xvfb'
ENGINES = ('chromium', 'firefox', 'webkit')
PICKERS = {'--beg': 'pick-beg', '--rom': 'pick-rom', '--end': 'pick-end', '--csv': 'pick-csv'}


def command_line_arguments(picks, output):
    """romlink's arguments as the page gives them: each picked file by its
    name, in a fixed order, and the output name last where there is one."""
    arguments = []
    for option in ('--beg', '--rom', '--end', '--csv'):
        if option in picks:
            arguments += [option, picks[option]]
    return arguments + ([output] if output else [])


def has_selenium():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return False
    return True


def missing_tools(engine):
    """What `engine` needs that this machine lacks, each named as its
    package, or with the command that installs it."""
    programs = {
        'chromium': [(CHROMIUM, 'chromium'), (CHROMEDRIVER, 'chromium-driver')],
        'firefox': [(FIREFOX, 'firefox-esr')],
        'webkit': [(WEBKIT_DRIVER, 'WebKitWebDriver (webkit2gtk-driver)'),
                   (MINIBROWSER, 'MiniBrowser (webkit2gtk-driver)'), (XVFB, 'Xvfb (xvfb)')],
    }[engine]
    missing = [name for path, name in programs if not os.access(path, os.X_OK)]
    if engine == 'firefox':
        if not shutil.which('node'):
            missing.append('node')
        if not os.path.isdir(PUPPETEER):
            missing.append('puppeteer-core (npm ci in tests/web)')
    elif not has_selenium():
        missing.append('python3-selenium')
    return missing


def need_tools(engine='chromium'):
    """Skips (status 77), naming what is missing, where a tool is not
    installed; fails instead where every tool must be there."""
    missing = missing_tools(engine)
    if not missing:
        return
    names = ', '.join(missing)
    if os.environ.get('ROMLINK_REQUIRE_TEST_TOOLS') == 'ON':
        sys.exit('FAILED: %s needs %s, which this machine lacks' % (engine, names))
    print('SKIPPED: %s needs %s, which this machine lacks' % (engine, names))
    sys.exit(SKIPPED)


def start_browser(*extra_arguments, prefs=None):
    """Headless Chromium under Selenium, for Chromium's own checks and for
    callers that want the driver itself."""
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


def wait_for_download(folder, name, partial_suffix, timeout):
    """The bytes of folder/name once no partial file is left beside it."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) or any(n.endswith(partial_suffix) for n in os.listdir(folder)):
        if time.monotonic() > deadline:
            raise AssertionError('%s was not downloaded: %r' % (name, os.listdir(folder)))
        time.sleep(0.02)
    with open(path, 'rb') as file:
        return file.read()


def held_open(path):
    """Whether any process has `path` open, as Linux's /proc tells."""
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            descriptors = os.listdir('/proc/%s/fd' % pid)
            if any(os.readlink('/proc/%s/fd/%s' % (pid, fd)) == path for fd in descriptors):
                return True
        except OSError:
            continue  # gone meanwhile, or not ours to see
    return False


def wait_for_written_file(folder, name, timeout):
    """The bytes of folder/name once the writer has closed it and its size
    has held for a while, for a browser that writes a download under its
    final name."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + timeout
    size = None
    while True:
        if os.path.exists(path) and not held_open(path):
            if size == os.path.getsize(path):
                with open(path, 'rb') as file:
                    return file.read()
            size = os.path.getsize(path)
        elif time.monotonic() > deadline:
            raise AssertionError('%s was not downloaded: %r' % (name, os.listdir(folder)))
        time.sleep(0.1)


def empty_folder(folder):
    """So that a download keeps its own name instead of one a browser makes
    up to avoid an earlier download's."""
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


class Page:
    """One browser window showing the page. Engines give the primitives
    (open, pick, script, click, keys, press, set_window_size, screenshot,
    download, close); what is made of them is here, once.

    Scripts are function bodies that `return` their value, which must be
    JSON-able; their arguments are `arguments[0]`, ...; script_async's body
    may `await`. set_window_size sizes the window, bars and all, in
    Chromium and WebKit, and the viewport in Firefox, whose headless window
    has no bars."""
    engine = None

    def script_async(self, body, *args):
        raise NotImplementedError

    def wait_for(self, body, what, timeout=60):
        """Polls a script until it gives something true; gives that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.script(body)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError('%s after %d s' % (what, timeout))
            time.sleep(0.01)

    def text(self, css):
        """An element's text with its white space as shown: runs of it made
        one blank, none at the ends (as every engine agrees on that)."""
        return self.script('const element = document.querySelector(arguments[0]);'
                           'return element ? element.textContent.replace(/\\s+/g, " ").trim() : null;',
                           css)

    def shown(self, css):
        return self.script('const element = document.querySelector(arguments[0]);'
                           'return Boolean(element && element.getClientRects().length'
                           ' && getComputedStyle(element).visibility !== "hidden");', css)

    def count(self, css):
        return self.script('return document.querySelectorAll(arguments[0]).length;', css)

    def focused_id(self):
        return self.script('return document.activeElement ? document.activeElement.id : null;')

    def focus(self, css):
        self.script('document.querySelector(arguments[0]).focus();', css)

    def type(self, css, text):
        """Replaces a field's text as a user does: everything in it
        selected, then typed over, or deleted where `text` is empty."""
        self.script('const field = document.querySelector(arguments[0]);'
                    'field.focus(); field.select();', css)
        if text:
            self.keys(text)
        else:
            self.press('Backspace')

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


SELENIUM_KEYS = {'Tab': 'TAB', 'Enter': 'ENTER', 'Backspace': 'BACKSPACE', 'Escape': 'ESCAPE',
                 'ArrowLeft': 'ARROW_LEFT', 'ArrowRight': 'ARROW_RIGHT', 'ArrowUp': 'ARROW_UP',
                 'ArrowDown': 'ARROW_DOWN', 'Home': 'HOME', 'End': 'END', 'Space': 'SPACE'}


class SeleniumPage(Page):
    """The calls a WebDriver session gives alike in Chromium and WebKit."""

    def __init__(self, driver):
        self.driver = driver

    def open(self, url):
        self.driver.get(url)

    def pick(self, option, path):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, PICKERS[option]).send_keys(path)

    def script(self, body, *args):
        return self.driver.execute_script(body, *args)

    def script_async(self, body, *args):
        reply = self.driver.execute_async_script('''
            const done = arguments[arguments.length - 1];
            (async function () { %s
            }).apply(null, Array.prototype.slice.call(arguments, 0, -1)).then(
                value => done({value: value === undefined ? null : value}),
                error => done({error: String(error)}));''' % body, *args)
        if 'error' in reply:
            raise AssertionError('the script failed: ' + reply['error'])
        return reply['value']

    def click(self, css):
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.CSS_SELECTOR, css).click()

    def keys(self, text):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(text).perform()

    def press(self, key):
        from selenium.webdriver.common.keys import Keys
        self.keys(getattr(Keys, SELENIUM_KEYS[key]))

    def set_window_size(self, width, height):
        self.driver.set_window_size(width, height)

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def close(self):
        self.driver.quit()


class ChromiumPage(SeleniumPage):
    engine = 'chromium'

    def __init__(self, proxy=None, javascript=True, arguments=()):
        arguments = tuple(arguments)
        if proxy:
            arguments += ('--proxy-server=http://127.0.0.1:%d' % proxy,)
        prefs = None if javascript else {'profile.managed_default_content_settings.javascript': 2}
        super().__init__(start_browser(*arguments, prefs=prefs))
        self.downloads = tempfile.mkdtemp(prefix='romlink-chromium-downloads-')

    def before_the_page(self, source):
        self.driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': source})

    def download(self, name, timeout=120):
        """Clicks the download link and gives the file's bytes once it is
        whole, as the browser saved it."""
        empty_folder(self.downloads)
        self.driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                                    {'behavior': 'allow', 'downloadPath': self.downloads})
        self.click('#download')
        return wait_for_download(self.downloads, name, '.crdownload', timeout)

    def close(self):
        super().close()
        shutil.rmtree(self.downloads, ignore_errors=True)


class VirtualDisplay:
    """One Xvfb for every WebKit window of this process: MiniBrowser has no
    headless mode."""
    process = None

    @classmethod
    def name(cls):
        if cls.process is None:
            read, write = os.pipe()
            cls.process = subprocess.Popen(
                [XVFB, '-displayfd', str(write), '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as displayfd:
                cls.number = displayfd.readline().strip()
            atexit.register(cls.stop)
        return ':' + cls.number

    @classmethod
    def stop(cls):
        cls.process.terminate()
        cls.process.wait()


@contextlib.contextmanager
def environment(**values):
    """os.environ with `values` for the processes started meanwhile."""
    before = dict(os.environ)
    os.environ.update(values)
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(before)


def start_webkit(arguments, home):
    from selenium import webdriver
    from selenium.webdriver.webkitgtk.options import Options
    options = Options()
    options.binary_location = MINIBROWSER
    for argument in arguments:
        options.add_argument(argument)
    # The driver starts MiniBrowser with its own environment: the display,
    # and a home whose download folder is the test's.
    with environment(DISPLAY=VirtualDisplay.name(), HOME=home,
                     XDG_CONFIG_HOME=os.path.join(home, '.config')):
        try:
            from selenium.webdriver.webkitgtk.service import Service
            return webdriver.WebKitGTK(options=options, service=Service(WEBKIT_DRIVER))
        except TypeError:  # Selenium before 4.10, as Debian 12 has
            return webdriver.WebKitGTK(executable_path=WEBKIT_DRIVER, options=options)


def make_home(engine):
    """A home folder of its own for a browser, with an empty folder for its
    downloads, named where GLib (and so WebKitGTK) looks for it."""
    home = tempfile.mkdtemp(prefix='romlink-%s-home-' % engine)
    downloads = os.path.join(home, 'downloads')
    os.makedirs(os.path.join(home, '.config'))
    os.mkdir(downloads)
    with open(os.path.join(home, '.config', 'user-dirs.dirs'), 'w') as dirs:
        dirs.write('XDG_DOWNLOAD_DIR="%s"\n' % downloads)
    return home, downloads


class WebKitPage(SeleniumPage):
    engine = 'webkit'

    def __init__(self, proxy=None, javascript=True, arguments=()):
        arguments = ['--automation'] + list(arguments)
        if proxy:
            # Unlike Chromium and Firefox, it would send loopback requests
            # (the served page) to the proxy too.
            arguments += ['--proxy=http://127.0.0.1:%d' % proxy, '--ignore-host=127.0.0.1']
        if not javascript:
            arguments.append('--enable-javascript=false')
        self.home, self.downloads = make_home(self.engine)
        super().__init__(start_webkit(arguments, self.home))

    def before_the_page(self, source):
        raise NotImplementedError('WebKitWebDriver cannot run a script before the page')

    def download(self, name, timeout=120):
        """MiniBrowser saves a download, unasked, in the user's download
        folder, under its final name from the first byte."""
        empty_folder(self.downloads)
        self.click('#download')
        return wait_for_written_file(self.downloads, name, timeout)

    def close(self):
        super().close()
        shutil.rmtree(self.home, ignore_errors=True)


class FirefoxPage(Page):
    """firefox_bridge.js, one JSON line each way per call."""
    engine = 'firefox'

    def __init__(self, proxy=None, javascript=True, arguments=()):
        self.home, self.downloads = make_home(self.engine)
        prefs = dict(self.download_prefs(), **(proxy_prefs(proxy) if proxy else {}))
        if not javascript:
            prefs['javascript.enabled'] = False
        self.bridge = subprocess.Popen(
            ['node', FIREFOX_BRIDGE, json.dumps({'prefs': prefs})], cwd=HERE,
            env=dict(os.environ, HOME=self.home), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, encoding='utf-8')
        self.answer()

    def download_prefs(self):
        return {'browser.download.dir': self.downloads, 'browser.download.folderList': 2,
                'browser.download.useDownloadDir': True,
                'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream'}

    def answer(self):
        line = self.bridge.stdout.readline()
        if not line:
            raise AssertionError('the Firefox bridge ended (status %r)' % self.bridge.poll())
        reply = json.loads(line)
        if 'error' in reply:
            raise AssertionError('Firefox: ' + reply['error'])
        return reply['value']

    def call(self, command, **fields):
        self.bridge.stdin.write(json.dumps(dict(fields, do=command)) + '\n')
        self.bridge.stdin.flush()
        return self.answer()

    def open(self, url):
        self.call('goto', url=url)

    def pick(self, option, path):
        self.call('pick', id=PICKERS[option], path=path)

    def script(self, body, *args):
        return self.call('script', body=body, args=list(args))

    script_async = script

    def click(self, css):
        self.call('click', css=css)

    def keys(self, text):
        self.call('type', text=text)

    def press(self, key):
        self.call('press', key={'Space': ' '}.get(key, key))

    def set_window_size(self, width, height):
        self.call('viewport', width=width, height=height)

    def screenshot(self, path):
        self.call('screenshot', path=path)

    def before_the_page(self, source):
        self.call('beforeThePage', source=source)

    def messages(self):
        """The page's console messages and uncaught errors since the last
        call, as (type, text)."""
        return [tuple(message) for message in self.call('messages')]

    def download(self, name, timeout=120):
        empty_folder(self.downloads)
        self.click('#download')
        return wait_for_download(self.downloads, name, '.part', timeout)

    def close(self):
        try:
            self.call('close')
        except (AssertionError, BrokenPipeError):
            pass
        self.bridge.stdin.close()
        try:
            self.bridge.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.bridge.kill()
            self.bridge.wait()
        self.bridge.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


def proxy_prefs(port):
    """Every scheme through the recording proxy; Firefox leaves loopback
    addresses out by itself."""
    prefs = {'network.proxy.type': 1}
    for scheme in ('http', 'ssl'):
        prefs['network.proxy.' + scheme] = '127.0.0.1'
        prefs['network.proxy.%s_port' % scheme] = port
    return prefs


PAGES = {'chromium': ChromiumPage, 'firefox': FirefoxPage, 'webkit': WebKitPage}


def start_page(engine, proxy=None, javascript=True, arguments=()):
    """A window of `engine`, its requests to other machines sent to the
    proxy on port `proxy` where there is one. `arguments` are the
    browser's own command-line arguments (not for Firefox)."""
    return PAGES[engine](proxy=proxy, javascript=javascript, arguments=arguments)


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
        # Chromium opens spare connections to its proxy ahead of need and
        # may close them unused: one that sends no request line carried
        # nothing out, so only request lines are noted.
        line = self.rfile.readline(4096).decode('latin-1').strip()
        if line:
            self.server.requested.append(line)


def record_outside_requests():
    """A proxy for every server but the loopback one: it notes the first line
    of each request the browser (its workers included) sends out, in
    .requested, and answers none. Gives the server and its port."""
    server = socketserver.ThreadingTCPServer(('127.0.0.1', 0), OutsideHandler)
    server.daemon_threads = True
    server.requested = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def stop_serving(server):
    server.shutdown()
    server.server_close()


def build_in_page(page, picks, output_name, timeout=60):
    """Picks the files ({'--beg': path, ...}), types the output name,
    clicks Build and waits for the exit status. Gives the console lines as
    (channel, text), the status text, the download's name and the build's
    time in milliseconds, click to link."""
    for option, path in picks.items():
        page.pick(option, path)
    page.type('#output-name', output_name)
    # As a user would, who takes longer to pick files than romlink takes
    # to start.
    page.wait_for('return document.body.dataset.ready === "true";',
                  'romlink did not start in the page', timeout)
    page.click('#build')
    try:
        page.wait_for('return document.getElementById("exit-status").textContent !== "";',
                      'no exit status', timeout)
    except AssertionError as error:
        raise AssertionError('%s; notice: %r' % (error, page.text('#notice'))) from None
    lines = page.script(
        'return Array.from(document.querySelectorAll("#console [data-channel]"),'
        ' line => [line.dataset.channel, line.textContent]);')
    download = page.script('return document.getElementById("download").download;') \
        if page.shown('#download') else None
    build_ms = float(page.script('return document.body.dataset.buildMs;'))
    return [tuple(line) for line in lines], page.text('#exit-status'), download, build_ms


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
