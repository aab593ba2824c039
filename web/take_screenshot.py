#!/usr/bin/python3
"""Takes the README's picture of the page: the sample built in it.

take_screenshot.py PAGE_DIR SAMPLE_BUILD_DIR OUTPUT_PNG
(SAMPLE_BUILD_DIR holds sample-stub and sample.rom, as any native build's
sample/ directory does.)"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'web'))
import browser  # noqa: E402

page, sample_build, output = (os.path.abspath(path) for path in sys.argv[1:4])
source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
server, url = browser.serve(page)
driver = browser.start_browser('--window-size=900,1900', '--hide-scrollbars')
try:
    driver.get(url)
    browser.build_in_page(driver, {
        '--beg': os.path.join(sample_build, 'sample-stub'),
        '--rom': os.path.join(sample_build, 'sample.rom'),
        '--end': os.path.join(source, 'sample', 'end.bin'),
        '--csv': os.path.join(source, 'sample', 'patches.csv'),
    }, 'sample-emulator')
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    grid = driver.find_element(By.ID, 'rom-grid')
    WebDriverWait(driver, 10).until(lambda driver: grid.is_displayed())
    grid.send_keys(Keys.ARROW_RIGHT)
    driver.execute_script('window.scrollTo(0, 0)')
    driver.save_screenshot(output)
finally:
    driver.quit()
    browser.stop_serving(server)
