#!/usr/bin/python3
"""Takes the README's pictures of the page, the sample built in it, in
Chromium: the whole page at a desktop width (screenshot.png) and at a
phone's (screenshot-phone.png).

take_screenshot.py PAGE_DIR SAMPLE_BUILD_DIR [OUTPUT_DIR]
(SAMPLE_BUILD_DIR holds sample-stub and sample.rom, as any native build's
sample/ directory does; OUTPUT_DIR is this script's folder unless given.)"""

import base64
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'web'))
import browser  # noqa: E402
import looks  # noqa: E402

# Width and the viewport's height, which sets the console's height.
PICTURES = [('screenshot.png', 1280, 800), ('screenshot-phone.png', 390, 844)]


def whole_page(page, path, width):
    """The page from its top, as tall as it is, laid out for the
    viewport, so that what depends on its height keeps its look."""
    page.script('window.scrollTo(0, 0);')
    height = page.script('return document.documentElement.scrollHeight;')
    shot = page.driver.execute_cdp_cmd('Page.captureScreenshot', {
        'format': 'png', 'captureBeyondViewport': True,
        'clip': {'x': 0, 'y': 0, 'width': width, 'height': height, 'scale': 1}})
    with open(path, 'wb') as file:
        file.write(base64.b64decode(shot['data']))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    page_dir, sample_build = (os.path.abspath(path) for path in sys.argv[1:3])
    output = os.path.abspath(sys.argv[3]) if len(sys.argv) == 4 else HERE
    source = os.path.dirname(HERE)
    browser.need_tools('chromium')
    picks = {
        '--beg': os.path.join(sample_build, 'sample-stub'),
        '--rom': os.path.join(sample_build, 'sample.rom'),
        '--end': os.path.join(source, 'sample', 'end.bin'),
        '--csv': os.path.join(source, 'sample', 'patches.csv'),
    }
    server, url = browser.serve(page_dir)
    try:
        with browser.start_page('chromium', arguments=('--hide-scrollbars',)) as page:
            for name, width, height in PICTURES:
                page.open(url)
                looks.fit_viewport(page, width, height)
                lines, status, _, _ = browser.build_in_page(page, picks, 'sample-emulator')
                if status != 'exit status 0':
                    sys.exit('the sample did not build: %s\n%s' % (status, lines))
                page.wait_for(looks.PICTURES_SHOWN, 'no pictures shown', timeout=10)
                # A patched byte's readout under the grid's cursor.
                page.focus('#rom-grid')
                page.press('ArrowRight')
                whole_page(page, os.path.join(output, name), width)
    finally:
        browser.stop_serving(server)


if __name__ == '__main__':
    main()
