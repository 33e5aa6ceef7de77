// The settings page in headless Chromium: texts, status polling, the
// start-at-login toggle, the update buttons, and what the page may not do.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, afterEach, before, describe, test } from 'node:test'

import { START, STATUS, assets, dist, launch_browser, open_page, policy, start_server } from './harness.mjs'

const INITIAL_UPDATE_MESSAGE = '启动后 30 秒会自动静默检查更新。'
const WARNING = '本地服务未启动（端口可能被占用），web 端将探测不到zu。重启应用或检查 18923 端口占用。'
const FOOTER = '关闭窗口 = 最小化到系统托盘（应用继续运行）；退出请使用托盘菜单。'
const PAGE_COMMANDS = new Set(['get_app_status', 'get_autostart_enabled', 'set_autostart', 'check_for_updates', 'install_update'])

const offer = (version, notes) => ({ value: { available: true, current_version: '1.1.0', version, notes } })

let browser
let server
const opened = []

before(async () => {
  server = await start_server()
  browser = await launch_browser()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

async function open(options) {
  const p = await open_page(browser, server, options)
  opened.push(p)
  return p
}

// What every page must keep to: no policy violation, no script error, no
// request beyond its own files, no command outside its five, nothing stored.
afterEach(async () => {
  const own_files = new Set(Object.keys(assets.files).map((path) => server.origin + path))
  while (opened.length) {
    const p = opened.pop()
    if (p.control) {
      await p.page.close()
      continue
    }
    assert.deepEqual(await p.violations(), [])
    assert.deepEqual(p.page_errors, [])
    assert.deepEqual(
      p.console_messages.filter((m) => m.type === 'error' && !/^(get_app_status|set_autostart) failed /.test(m.text) && !m.url.endsWith('/favicon.ico')),
      [],
    )
    for (const url of p.urls) assert.ok(own_files.has(url), `request to ${url}`)
    for (const call of await p.calls()) assert.ok(PAGE_COMMANDS.has(call.name), call.name)
    const stored = await p.page.evaluate(async () => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
      caches: (await caches.keys()).length,
    }))
    assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0, caches: 0 })
    await p.page.close()
  }
  // The browser asks for /favicon.ico on its own; the page asks for nothing else.
  for (const path of server.requests)
    assert.ok(Object.hasOwn(assets.files, path) || path === '/favicon.ico', `server asked for ${path}`)
  server.requests.length = 0
  const state = await browser.context.storageState()
  assert.deepEqual(state, { cookies: [], origins: [] })
})

const click_button = (p, name) => p.page.getByRole('button', { name, exact: true }).click()

// The four pairs of the status card as [term, value] texts.
async function status_pairs(p) {
  return p.page.$$eval('.kv > dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]))
}

describe('document', () => {
  test('is the built file with its head, one module script, one stylesheet and an empty #app', async () => {
    const html = readFileSync(join(dist, 'index.html'), 'utf8')
    const script = Object.keys(assets.files).find((path) => path.endsWith('.js'))
    const style = Object.keys(assets.files).find((path) => path.endsWith('.css'))
    assert.match(html, /^<!doctype html>\s*<html lang="zh-CN">/i)
    assert.match(html, /<meta charset="UTF-8" \/>/)
    assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/)
    assert.match(html, /<title>dedu · 设置<\/title>/)
    assert.ok(html.includes(`<script type="module" crossorigin src="${script}"></script>`))
    assert.ok(html.includes(`<link rel="stylesheet" crossorigin href="${style}">`))
    assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/)
    assert.deepEqual(Object.keys(assets.files).sort(), ['/index.html', script, style].sort())

    const p = await open()
    assert.equal(await p.page.title(), 'dedu · 设置')
    const head = await p.page.evaluate(() => {
      const first = document.head.firstElementChild
      return { tag: first.tagName, equiv: first.httpEquiv, content: first.content }
    })
    assert.deepEqual(head, { tag: 'META', equiv: 'Content-Security-Policy', content: policy })
    assert.match(policy, /^default-src 'self'; connect-src 'self' dedu: http:\/\/dedu\.localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/)
  })
})

describe('status card', () => {
  test('shows placeholders until the first status arrives, then its values', async () => {
    const p = await open({ queued: { get_app_status: [{ value: { ...STATUS, uptime_secs: 61, port: 18924 }, delay: 400 }] } })
    assert.equal(await p.text('.header h1'), 'dedu')
    assert.equal(await p.text('.logo'), '🧰')
    assert.equal(await p.text('.sub'), '禾森CRM 本地zu · v…')
    assert.deepEqual(await p.page.$$eval('.card h2', (hs) => hs.map((h) => h.textContent)), ['zu状态', '开机自启', '软件更新'])
    assert.deepEqual(await status_pairs(p), [
      ['版本', '—'],
      ['运行时长', '—'],
      ['本地服务', ' 未运行 （127.0.0.1:18923）'],
      ['保存根目录', '—'],
    ])
    assert.equal(await p.page.getAttribute('.kv .dot', 'class'), 'dot bad')
    assert.equal(await p.page.locator('.warn').count(), 0)
    assert.equal(await p.text('label.row'), '登录 Windows 后自动启动 qvzu')
    assert.equal(await p.page.isChecked('input[type=checkbox]'), false)
    assert.equal(await p.page.isEnabled('input[type=checkbox]'), true)
    assert.equal(await p.text('.card p.muted'), INITIAL_UPDATE_MESSAGE)
    assert.deepEqual(await p.page.$$eval('.row.gap button', (bs) => bs.map((b) => b.textContent)), ['检查更新'])
    assert.equal(await p.text('footer.foot'), FOOTER)

    await p.advance(400)
    assert.equal(await p.text('.sub'), '禾森CRM 本地zu · v1.1.0')
    assert.deepEqual(await status_pairs(p), [
      ['版本', '1.1.0'],
      ['运行时长', '1 分 1 秒'],
      ['本地服务', ' 运行中 （127.0.0.1:18924）'],
      ['保存根目录', 'C:\\Users\\测试\\Downloads\\DEdu'],
    ])
    assert.equal(await p.page.getAttribute('.kv .dot', 'class'), 'dot ok')
    assert.equal(await p.page.getAttribute('.kv dd:last-of-type', 'class'), 'path')
    assert.equal(await p.page.locator('.warn').count(), 0)
  })

  test('a stopped server shows the red dot, 未运行 and the warning', async () => {
    const p = await open({ defaults: { get_app_status: { value: { ...STATUS, server_running: false } } } })
    assert.equal(await p.page.getAttribute('.kv .dot', 'class'), 'dot bad')
    assert.equal((await status_pairs(p))[2][1], ' 未运行 （127.0.0.1:18923）')
    assert.equal(await p.text('.card p.warn'), WARNING)
    await p.queue('get_app_status', { value: STATUS })
    await p.advance(1000)
    assert.equal(await p.page.getAttribute('.kv .dot', 'class'), 'dot ok')
    assert.equal(await p.page.locator('.warn').count(), 0)
  })

  test('uptime is written in hours and minutes, minutes and seconds, or seconds', async () => {
    const rows = [
      [0, '0 秒'],
      [59, '59 秒'],
      [60, '1 分 0 秒'],
      [3599, '59 分 59 秒'],
      [3600, '1 小时 0 分'],
      [90061, '25 小时 1 分'],
    ]
    const p = await open({ queued: { get_app_status: rows.map(([s]) => ({ value: { ...STATUS, uptime_secs: s } })) } })
    for (const [i, [secs, text]] of rows.entries()) {
      if (i > 0) await p.advance(1000)
      assert.equal((await status_pairs(p))[1][1], text, `${secs} s`)
    }
  })

  test('polls every 1,000 ms without waiting for a call in flight; each reply replaces the status', async () => {
    const p = await open({
      queued: {
        get_app_status: [
          { value: { ...STATUS, uptime_secs: 1 }, delay: 2500 },
          { value: { ...STATUS, uptime_secs: 2 } },
          { value: { ...STATUS, uptime_secs: 3 }, delay: 100 },
        ],
      },
    })
    await p.advance(1000)
    assert.equal((await status_pairs(p))[1][1], '2 秒')
    await p.advance(1100)
    assert.equal((await status_pairs(p))[1][1], '3 秒')
    await p.advance(400)
    assert.equal((await status_pairs(p))[1][1], '1 秒', 'the slow first reply arrives last and replaces the status')
    await p.advance(500)
    const polls = (await p.calls()).filter((c) => c.name === 'get_app_status')
    assert.deepEqual(polls.map((c) => c.at - START), [0, 1000, 2000, 3000])
    assert.ok(polls.every((c) => JSON.stringify(c.args) === '{}'))
  })

  test('a failed poll writes to the console and keeps the shown values', async () => {
    const p = await open({ queued: { get_app_status: [{ value: { ...STATUS, autostart_enabled: true } }, { error: '状态读取失败' }] } })
    await p.advance(1000)
    assert.equal(await p.text('.sub'), '禾森CRM 本地zu · v1.1.0')
    assert.equal(await p.page.isChecked('input[type=checkbox]'), true)
    assert.deepEqual(p.console_messages.filter((m) => m.type === 'error').map((m) => m.text), ['get_app_status failed 状态读取失败'])
  })

  test('looks as the stylesheet says', async () => {
    const p = await open({ defaults: { get_app_status: { value: { ...STATUS, server_running: false } } } })
    const style = (selector, ...props) =>
      p.page.$eval(selector, (e, props) => props.map((k) => getComputedStyle(e)[k]), props)
    assert.deepEqual(await style('body', 'backgroundColor', 'margin'), ['rgb(244, 246, 248)', '0px'])
    assert.deepEqual(await style('.page', 'maxWidth'), ['560px'])
    assert.deepEqual(await style('.card', 'backgroundColor', 'borderRadius'), ['rgb(255, 255, 255)', '12px'])
    assert.deepEqual(await style('.kv .dot', 'backgroundColor', 'width'), ['rgb(231, 76, 60)', '8px'])
    assert.deepEqual(await style('.path', 'fontFamily', 'wordBreak'), ['Consolas, monospace', 'break-all'])
    assert.deepEqual(await style('.warn', 'color'), ['rgb(178, 106, 0)'])
    assert.deepEqual(await style('.row.gap button', 'backgroundColor', 'color'), ['rgb(22, 160, 133)', 'rgb(255, 255, 255)'])
  })
})

describe('start at login', () => {
  test('asks for the state, then sets its negation, whatever the box showed', async () => {
    const p = await open({
      queued: {
        get_autostart_enabled: [{ value: true, delay: 200 }],
        set_autostart: [{ value: null, delay: 200 }],
      },
    })
    const box = 'input[type=checkbox]'
    assert.equal(await p.page.isChecked(box), false)
    await p.page.click(box)
    assert.equal(await p.page.isDisabled(box), true)
    await p.advance(200)
    assert.equal(await p.page.isDisabled(box), true)
    await p.advance(200)
    assert.equal(await p.page.isEnabled(box), true)
    assert.equal(await p.page.isChecked(box), false, 'the box shows the state that was set')
    const toggle = (await p.calls()).filter((c) => c.name !== 'get_app_status')
    assert.deepEqual(
      toggle.map((c) => [c.name, c.args, c.at - START]),
      [
        ['get_autostart_enabled', {}, 0],
        ['set_autostart', { enabled: false }, 200],
      ],
    )
  })

  test('a click on the text toggles too, and a success ticks the box', async () => {
    const p = await open()
    await p.page.click('label.row', { position: { x: 120, y: 8 } })
    assert.equal(await p.page.isChecked('input[type=checkbox]'), true)
    assert.deepEqual(
      (await p.calls()).filter((c) => c.name === 'set_autostart').map((c) => c.args),
      [{ enabled: true }],
    )
  })

  test('a failure writes to the console and the box shows the state again', async () => {
    const rows = [
      { name: 'set_autostart fails', queued: { set_autostart: [{ error: '写入注册表失败', delay: 100 }] }, error: '写入注册表失败', sets: 1 },
      { name: 'the query fails', queued: { get_autostart_enabled: [{ error: '查询失败', delay: 100 }] }, error: '查询失败', sets: 0 },
    ]
    for (const row of rows) {
      const p = await open({ queued: row.queued })
      await p.page.click('input[type=checkbox]')
      await p.advance(100)
      assert.equal(await p.page.isChecked('input[type=checkbox]'), false, row.name)
      assert.equal(await p.page.isEnabled('input[type=checkbox]'), true, row.name)
      assert.deepEqual(p.console_messages.filter((m) => m.type === 'error').map((m) => m.text), [`set_autostart failed ${row.error}`], row.name)
      assert.equal((await p.calls()).filter((c) => c.name === 'set_autostart').length, row.sets, row.name)
    }
  })

  test('a poll during a toggle sets the box from its reply', async () => {
    const p = await open({ queued: { get_autostart_enabled: [{ value: false, delay: 1500 }], set_autostart: [{ value: null, delay: 1000 }] } })
    await p.queue('get_app_status', { value: { ...STATUS, autostart_enabled: true } }, { value: { ...STATUS, autostart_enabled: true } })
    await p.page.click('input[type=checkbox]')
    await p.advance(1000)
    assert.equal(await p.page.isChecked('input[type=checkbox]'), true)
    assert.equal(await p.page.isDisabled('input[type=checkbox]'), true)
    await p.advance(1500)
    assert.equal(await p.page.isChecked('input[type=checkbox]'), true)
    assert.equal(await p.page.isEnabled('input[type=checkbox]'), true)
  })
})

describe('updates', () => {
  const buttons = (p) => p.page.$$eval('.row.gap button', (bs) => bs.map((b) => [b.textContent, b.disabled]))
  const message = (p) => p.text('.card p.muted')

  test('a check shows its state, then the offered version with or without notes', async () => {
    const rows = [
      { name: 'empty notes', reply: offer('1.2.0', ''), message: '发现新版本 v1.2.0' },
      { name: 'no notes', reply: offer('1.2.0', null), message: '发现新版本 v1.2.0' },
      { name: 'notes', reply: offer('1.2.0', '修复若干问题'), message: '发现新版本 v1.2.0：修复若干问题' },
    ]
    for (const row of rows) {
      const p = await open({ queued: { check_for_updates: [{ ...row.reply, delay: 300 }] } })
      await click_button(p, '检查更新')
      assert.deepEqual(await buttons(p), [['检查中…', true]], row.name)
      assert.equal(await message(p), INITIAL_UPDATE_MESSAGE, row.name)
      await p.advance(300)
      assert.equal(await message(p), row.message, row.name)
      assert.deepEqual(await buttons(p), [['检查更新', false], ['安装新版本 v1.2.0', false]], row.name)
      const styles = await p.page.$$eval('.row.gap button', (bs) => bs.map((b) => getComputedStyle(b).backgroundColor))
      assert.deepEqual(styles, ['rgb(22, 160, 133)', 'rgb(255, 255, 255)'], row.name)
    }
  })

  test('no update, a failure after an offer, and a success after the failure', async () => {
    const p = await open({
      queued: {
        check_for_updates: [
          { value: { available: false, current_version: '1.1.0', version: null, notes: null } },
          offer('1.2.0', null),
          { error: '网络错误：连接超时' },
          offer('1.3.0', null),
        ],
      },
    })
    await click_button(p, '检查更新')
    assert.equal(await message(p), '已是最新版本（v1.1.0）。')
    assert.deepEqual(await buttons(p), [['检查更新', false]])
    await click_button(p, '检查更新')
    assert.deepEqual(await buttons(p), [['检查更新', false], ['安装新版本 v1.2.0', false]])
    await click_button(p, '检查更新')
    assert.equal(await message(p), '检查更新失败：网络错误：连接超时')
    assert.deepEqual(await buttons(p), [['检查更新', false]])
    await click_button(p, '检查更新')
    assert.deepEqual(await buttons(p), [['检查更新', false], ['安装新版本 v1.3.0', false]])
    assert.deepEqual(
      (await p.calls()).filter((c) => c.name === 'check_for_updates').map((c) => c.args),
      [{}, {}, {}, {}],
    )
  })

  test('an install that fails can be tried again; one that succeeds stays waiting', async () => {
    const p = await open({
      queued: {
        check_for_updates: [offer('1.2.0', null), offer('1.2.0', null)],
        install_update: [{ error: '签名校验失败', delay: 500 }, { value: null, delay: 500 }],
      },
    })
    await click_button(p, '检查更新')
    await click_button(p, '安装新版本 v1.2.0')
    assert.deepEqual(await buttons(p), [['检查更新', false], ['下载安装中…', true]])
    await click_button(p, '检查更新')  // a check may run while an install runs
    assert.deepEqual(await buttons(p), [['检查更新', false], ['下载安装中…', true]])
    await p.advance(500)
    assert.equal(await message(p), '安装失败：签名校验失败')
    assert.deepEqual(await buttons(p), [['检查更新', false], ['安装新版本 v1.2.0', false]])
    await click_button(p, '安装新版本 v1.2.0')
    await p.advance(500)
    assert.equal(await message(p), '更新安装完成，应用即将重启…')
    assert.deepEqual(await buttons(p), [['检查更新', false], ['下载安装中…', true]])
    assert.deepEqual(
      (await p.calls()).filter((c) => c.name === 'install_update').map((c) => [c.args, c.at - START]),
      [
        [{}, 0],
        [{}, 500],
      ],
    )
  })

  test('text from the update server is shown as text, never as HTML', async () => {
    const markup = '<img src=x onerror="window.__ran=1"><b>粗</b>'
    const p = await open({
      queued: {
        check_for_updates: [offer('<i>2.0</i>', markup), { error: '<script>window.__ran=2</script>' }, offer('2.0', null)],
        install_update: [{ error: '<u>x</u>' }],
      },
    })
    const elements = () => p.page.$$eval('section.card:last-of-type *', (es) => es.map((e) => e.tagName).join(','))
    await click_button(p, '检查更新')
    assert.equal(await message(p), `发现新版本 v<i>2.0</i>：${markup}`)
    assert.deepEqual(await buttons(p), [['检查更新', false], ['安装新版本 v<i>2.0</i>', false]])
    assert.equal(await elements(), 'H2,P,DIV,BUTTON,BUTTON')
    await click_button(p, '检查更新')
    assert.equal(await message(p), '检查更新失败：<script>window.__ran=2</script>')
    await click_button(p, '检查更新')
    await click_button(p, '安装新版本 v2.0')
    assert.equal(await message(p), '安装失败：<u>x</u>')
    assert.equal(await elements(), 'H2,P,DIV,BUTTON,BUTTON')
    assert.equal(await p.page.evaluate(() => window.__ran), undefined)
  })
})

describe('security policy', () => {
  test('refuses the local API, outside addresses and injected scripts', async () => {
    const p = await open()
    p.control = true  // this page breaks the policy on purpose
    const fetched = await p.page.evaluate(async () => {
      const out = []
      for (const url of ['http://127.0.0.1:18923/health', 'https://example.com/']) {
        try {
          await fetch(url)
          out.push('fetched')
        } catch (e) {
          out.push(e.name)
        }
      }
      return out
    })
    assert.deepEqual(fetched, ['TypeError', 'TypeError'])
    await p.page.addScriptTag({ content: 'window.__inline = 1' }).catch(() => {})
    assert.equal(await p.page.evaluate(() => window.__inline), undefined)
    await p.page.waitForFunction(() => window.__test.violations.length >= 3)
    assert.deepEqual((await p.violations()).sort(), [
      'connect-src http://127.0.0.1:18923/health',
      'connect-src https://example.com/',
      'script-src-elem inline',
    ])
    // The page itself runs under the same policy without any violation.
    assert.equal(await p.text('.sub'), '禾森CRM 本地zu · v1.1.0')
  })
})

describe('screenshot', () => {
  test('of the page with live values and an offered update', async () => {
    const p = await open({
      defaults: { get_app_status: { value: { ...STATUS, uptime_secs: 3725 } } },
      queued: { check_for_updates: [offer('1.2.0', '修复下载中断后无法继续的问题')] },
    })
    await click_button(p, '检查更新')
    const file = join(process.env.DEDU_UI_ARTEFACTS ?? '.', 'settings-page.png')
    await p.page.screenshot({ path: file, fullPage: true })
    assert.ok(readFileSync(file).length > 1000)
  })
})
