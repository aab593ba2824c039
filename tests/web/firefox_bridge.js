// Firefox for the page's tests, which are Python: Debian's firefox-esr,
// driven by puppeteer-core over WebDriver BiDi (Debian has no geckodriver).
// Started with one JSON argument, {prefs}; then reads one JSON
// command a line on stdin, {do: NAME, ...}, and answers each with one JSON
// line on stdout, {value} or {error}. Puppeteer's own messages go to stderr.
'use strict';

const readline = require('readline');
const puppeteer = require('puppeteer-core');

const FIREFOX = '/usr/bin/firefox-esr';

async function start(settings) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    extraPrefsFirefox: settings.prefs || {},
  });
  const page = (await browser.pages())[0] || (await browser.newPage());
  const messages = [];
  page.on('console', message => messages.push([message.type(), message.text()]));
  page.on('pageerror', error => messages.push(['pageerror', String(error)]));
  return {browser, page, messages};
}

async function element(page, css) {
  const handle = await page.$(css);
  if (!handle) {
    throw new Error('no element matches ' + css);
  }
  return handle;
}

// Each command gets the session and the command, and gives a JSON-able
// value. Scripts come as function bodies, as Selenium takes them, so that
// the Python side words a script once for every engine.
const COMMANDS = {
  async goto({page}, {url}) {
    await page.goto(url, {waitUntil: 'load'});
  },
  async pick({page}, {id, path}) {
    await (await element(page, '#' + id)).uploadFile(path);
  },
  async script({page}, {body, args}) {
    return page.evaluate(`(async function () { ${body}\n}).apply(null, ${JSON.stringify(args)})`);
  },
  async click({page}, {css}) {
    await (await element(page, css)).click();
  },
  async type({page}, {text}) {
    await page.keyboard.type(text);
  },
  async press({page}, {key}) {
    await page.keyboard.press(key);
  },
  async viewport({page}, {width, height}) {
    await page.setViewport({width, height});
  },
  async screenshot({page}, {path}) {
    await page.screenshot({path});
  },
  async beforeThePage({page}, {source}) {
    await page.evaluateOnNewDocument(source);
  },
  async messages({messages}) {
    return messages.splice(0);
  },
};

function answer(reply) {
  process.stdout.write(JSON.stringify(reply) + '\n');
}

async function main() {
  const session = await start(JSON.parse(process.argv[2] || '{}'));
  answer({value: 'ready'});
  const lines = readline.createInterface({input: process.stdin});
  for await (const line of lines) {
    const command = JSON.parse(line);
    if (command.do === 'close') {
      break;
    }
    try {
      const value = await COMMANDS[command.do](session, command);
      answer({value: value === undefined ? null : value});
    } catch (error) {
      answer({error: String(error && error.stack || error)});
    }
  }
  await session.browser.close();
  answer({value: 'closed'});
}

main().catch(error => {
  answer({error: String(error && error.stack || error)});
  process.exit(1);
});
