// Serves the built settings page the way the desktop layer does (its policy
// as a <meta> element first in the head), and opens it in headless Chromium
// with a stand-in for the command bridge and a controlled clock.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { extname, join } from 'node:path'

const page_dir = process.env.DEDU_UI_PAGE_DIR
const assets_json = process.env.DEDU_UI_ASSETS_JSON
if (!page_dir || !assets_json) throw new Error('DEDU_UI_PAGE_DIR and DEDU_UI_ASSETS_JSON must name the built page')

const { chromium } = createRequire(join(page_dir, 'package.json'))('playwright-core')
export const dist = join(page_dir, 'dist')
export const assets = JSON.parse(readFileSync(assets_json, 'utf8'))
export const policy = assets.pages['/index.html'].content_security_policy

const content_types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
}

function with_policy(html, csp) {
  const head = '<head>'
  const at = html.indexOf(head)
  if (at < 0) throw new Error('the page has no <head>')
  const meta = `<meta http-equiv="Content-Security-Policy" content="${csp.replaceAll('"', '&quot;')}">`
  return html.slice(0, at + head.length) + meta + html.slice(at + head.length)
}

// The built files, each under its store path; every request is recorded.
export async function start_server() {
  const requests = []
  const server = createServer((req, res) => {
    requests.push(req.url)
    const path = req.url
    if (!Object.hasOwn(assets.files, path)) {
      res.writeHead(404).end()
      return
    }
    let body = readFileSync(join(dist, path))
    if (path.endsWith('.html')) body = with_policy(body.toString('utf8'), assets.pages[path].content_security_policy)
    res.writeHead(200, { 'Content-Type': content_types[extname(path)] ?? 'application/octet-stream' }).end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

export async function launch_browser() {
  const profile = mkdtempSync(join(tmpdir(), 'dedu-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 720, height: 560 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    close: async () => {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export const START = new Date('2025-03-01T08:00:00Z').getTime()

export const STATUS = {
  autostart_enabled: false,
  port: 18923,
  running_since: '2025-03-01T16:00:00+08:00',
  save_root: 'C:\\Users\\测试\\Downloads\\DEdu',
  server_running: true,
  uptime_secs: 5,
  version: '1.1.0',
}

// Runs in the page before its own script. Each command answers the next reply
// queued for it, else its default; a reply is {value} or {error}, optionally
// after `delay` ms of the page's (controlled) clock.
function stand_in({ defaults, queued }) {
  const test = { calls: [], violations: [], queued }
  window.__test = test
  document.addEventListener('securitypolicyviolation', (e) =>
    test.violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
  )
  window.__DEDU__ = {
    invoke(name, args) {
      test.calls.push({ name, args: JSON.parse(JSON.stringify(args)), at: Date.now() })
      const reply = test.queued[name]?.length ? test.queued[name].shift() : defaults[name]
      if (reply === undefined) return Promise.reject(`no reply for ${name}`)
      return new Promise((resolve, reject) => {
        const settle = () => ('error' in reply ? reject(reply.error) : resolve(reply.value))
        if (reply.delay) setTimeout(settle, reply.delay)
        else settle()
      })
    },
  }
}

// Opens the page on a clock paused at START; `queued` maps command names to
// lists of replies, `defaults` overrides the default replies.
export async function open_page(browser, server, { queued = {}, defaults = {} } = {}) {
  const page = await browser.context.newPage()
  const console_messages = []
  page.on('console', (m) => console_messages.push({ type: m.type(), text: m.text(), url: m.location().url }))
  const page_errors = []
  page.on('pageerror', (e) => page_errors.push(String(e)))
  const urls = []
  page.on('request', (r) => urls.push(r.url()))
  await page.clock.install({ time: START - 1000 })
  await page.clock.pauseAt(START)
  await page.addInitScript(stand_in, {
    defaults: {
      get_app_status: { value: STATUS },
      get_autostart_enabled: { value: false },
      set_autostart: { value: null },
      check_for_updates: { value: { available: false, current_version: '1.1.0', version: null, notes: null } },
      install_update: { error: '当前已是最新版本' },
      ...defaults,
    },
    queued,
  })
  await page.goto(`${server.origin}/index.html`)
  return {
    page,
    console_messages,
    page_errors,
    urls,
    calls: () => page.evaluate(() => window.__test.calls),
    violations: () => page.evaluate(() => window.__test.violations),
    queue: (name, ...replies) =>
      page.evaluate(([n, r]) => (window.__test.queued[n] ??= []).push(...r), [name, replies]),
    advance: (ms) => page.clock.runFor(ms),
    text: (selector) => page.locator(selector).textContent(),
  }
}
