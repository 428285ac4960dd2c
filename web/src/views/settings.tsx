import { useEffect, useState } from 'preact/hooks';
import { get, put } from '../api';
import { ErrorBox, Loading, Notice, Section, useAction, useLoad } from '../components';
import type { BrowsersDetect, Settings } from '../types';
import { SystemSections } from './system';

const HOURS = Array.from({ length: 25 }, (_, h) => h);
const hh = (h: number) => `${String(h).padStart(2, '0')}:00`;

const MODES = [
  { value: 'off', label: '关闭', hint: '只用平台自带字幕，不做语音识别。' },
  { value: 'user_key', label: '使用自己的 DashScope 密钥', hint: '在本机用你的阿里云 DashScope 密钥识别。' },
  { value: 'cloud_pack', label: '云端识别包', hint: '把音频交给云端付费识别（需要已连接云端）。' },
];

const LANGUAGES = [
  { value: 'zh', label: '中文（zh）' },
  { value: 'en', label: '英语（en）' },
  { value: 'ja', label: '日语（ja）' },
  { value: 'ko', label: '韩语（ko）' },
  { value: 'yue', label: '粤语（yue）' },
];

function AsrForm({ settings, onSaved }: { settings: Settings; onSaved: (s: Settings) => void }) {
  const [mode, setMode] = useState(settings.asr.mode);
  const [language, setLanguage] = useState(settings.asr.language);
  const [autoRun, setAutoRun] = useState(!!settings.asr.auto_run);
  const [key, setKey] = useState('');
  const [saved, setSaved] = useState<string | null>(null);
  const save = useAction(async (clearKey?: boolean) => {
    setSaved(null);
    const body: Record<string, unknown> = { mode, language: language.trim() || 'zh', auto_run: autoRun };
    // The stored key is never sent back to us; only a newly typed one (or an explicit clear) goes out.
    if (clearKey) body.api_key = '';
    else if (key.trim()) body.api_key = key.trim();
    const s = await put<Settings>('/api/settings/asr', body);
    setKey('');
    setSaved(clearKey ? '已清除密钥' : '已保存');
    onSaved(s);
  });
  const languages = LANGUAGES.some((l) => l.value === language) ? LANGUAGES : [...LANGUAGES, { value: language, label: language }];
  const hasKey = settings.asr.has_key;
  return (
    <form
      class="form form-stack settings-asr"
      onSubmit={(e) => {
        e.preventDefault();
        void save.run();
      }}
    >
      <label class="field">
        <span class="label">识别方式</span>
        <select class="input" name="asr_mode" value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
          {MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
          {MODES.some((m) => m.value === mode) ? null : <option value={mode}>{mode}</option>}
        </select>
        <span class="field-hint">{MODES.find((m) => m.value === mode)?.hint ?? ''}</span>
      </label>
      <label class="field">
        <span class="label">DashScope 密钥</span>
        <input
          class="input"
          name="asr_key"
          type="password"
          autoComplete="new-password"
          placeholder={hasKey ? '已保存（不显示），输入新密钥即替换' : '未保存密钥'}
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <span class="field-hint">
          {hasKey ? '已保存一个密钥。' : '尚未保存密钥。'}服务商：阿里云 DashScope（{settings.asr.provider || 'dashscope'}）
        </span>
      </label>
      <label class="field">
        <span class="label">识别语言</span>
        <select class="input" name="asr_language" value={language} onChange={(e) => setLanguage((e.target as HTMLSelectElement).value)}>
          {languages.map((l) => (
            <option key={l.value} value={l.value}>
              {l.label}
            </option>
          ))}
        </select>
      </label>
      <label class="check">
        <input type="checkbox" name="asr_auto_run" checked={autoRun} onChange={(e) => setAutoRun((e.target as HTMLInputElement).checked)} />
        新内容没有字幕时自动识别
      </label>
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={save.running}>
          保存
        </button>
        {hasKey ? (
          <button type="button" class="btn btn-ghost" disabled={save.running} onClick={() => void save.run(true)}>
            清除已保存的密钥
          </button>
        ) : null}
      </div>
      <ErrorBox error={save.error} title="保存失败" />
      {saved ? <Notice tone="ok">{saved}</Notice> : null}
    </form>
  );
}

function ScheduleForm({ settings, onSaved }: { settings: Settings; onSaved: (s: Settings) => void }) {
  const sch = settings.schedule ?? { enabled: false, start_hour: 0, end_hour: 24 };
  const [enabled, setEnabled] = useState(!!sch.enabled);
  const [start, setStart] = useState(sch.start_hour ?? 0);
  const [end, setEnd] = useState(sch.end_hour ?? 24);
  const [saved, setSaved] = useState(false);
  const save = useAction(async () => {
    setSaved(false);
    const s = await put<Settings>('/api/settings/schedule', { enabled, start_hour: start, end_hour: end });
    setSaved(true);
    onSaved(s);
  });
  let summary: string;
  if (!enabled || start === end || (start === 0 && end === 24)) summary = '后台任务全天运行。';
  else if (start < end) summary = `后台任务只在每天 ${hh(start)}–${hh(end)} 运行。`;
  else summary = `后台任务在 ${hh(start)} 到次日 ${hh(end)} 之间运行（跨夜）。`;
  return (
    <form
      class="form form-stack settings-schedule"
      onSubmit={(e) => {
        e.preventDefault();
        void save.run();
      }}
    >
      <label class="check">
        <input type="checkbox" name="schedule_enabled" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
        只在工作时段运行后台任务
      </label>
      <div class="field-row">
        <label class="field">
          <span class="label">开始</span>
          <select class="input" name="start_hour" value={String(start)} onChange={(e) => setStart(Number((e.target as HTMLSelectElement).value))}>
            {HOURS.map((h) => (
              <option key={h} value={String(h)}>
                {hh(h)}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="label">结束</span>
          <select class="input" name="end_hour" value={String(end)} onChange={(e) => setEnd(Number((e.target as HTMLSelectElement).value))}>
            {HOURS.map((h) => (
              <option key={h} value={String(h)}>
                {hh(h)}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p class="field-hint schedule-summary">{summary}手动抓取和转写不受此限制。</p>
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={save.running}>
          保存
        </button>
      </div>
      <ErrorBox error={save.error} title="保存失败" />
      {saved ? <Notice tone="ok">已保存</Notice> : null}
    </form>
  );
}

function BrowserForm({ settings, onSaved }: { settings: Settings; onSaved: (s: Settings) => void }) {
  const detect = useLoad(() => get<BrowsersDetect>('/api/browsers/detect'));
  const current = settings.browser_path ?? '';
  const detected = (detect.data?.detected ?? []).filter((b) => typeof b.path === 'string' && b.path);
  const [choice, setChoice] = useState<string>(current ? 'custom' : 'auto');
  const [path, setPath] = useState(current);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    if (current && detected.some((b) => b.path === current)) setChoice(current);
  }, [detect.data]);
  const save = useAction(async () => {
    setSaved(false);
    const bp = choice === 'auto' ? '' : choice === 'custom' ? path : choice;
    const s = await put<Settings>('/api/settings/browser', { browser_path: bp });
    setSaved(true);
    onSaved(s);
  });
  return (
    <form
      class="form form-stack settings-browser"
      onSubmit={(e) => {
        e.preventDefault();
        void save.run();
      }}
    >
      <p class="field-hint">
        当前：{current ? <code>{current}</code> : '自动查找 Chrome'}。更改后新启动的浏览器使用新路径，已运行的不受影响。
      </p>
      <ErrorBox error={detect.error} title="检测浏览器失败" onRetry={() => void detect.reload()} />
      {detect.loading && !detect.data ? <Loading text="正在检测已安装的浏览器…" /> : null}
      <div class="radio-list" role="radiogroup" aria-label="浏览器">
        <label class="radio">
          <input type="radio" name="browser" checked={choice === 'auto'} onChange={() => setChoice('auto')} />
          <span>自动查找 Chrome</span>
        </label>
        {detected.map((b) => (
          <label class="radio" key={b.path}>
            <input type="radio" name="browser" checked={choice === b.path} onChange={() => setChoice(b.path as string)} />
            <span>
              {b.name ?? '浏览器'} <code class="path">{b.path}</code>
            </span>
          </label>
        ))}
        {detect.data && detected.length === 0 ? <p class="muted">没有检测到 Chrome、Edge、Brave 或 Chromium。</p> : null}
        <label class="radio">
          <input type="radio" name="browser" checked={choice === 'custom'} onChange={() => setChoice('custom')} />
          <span>指定路径</span>
        </label>
        {choice === 'custom' ? (
          <input
            class="input"
            name="browser_path"
            type="text"
            placeholder="浏览器可执行文件的完整路径"
            value={path}
            onInput={(e) => setPath((e.target as HTMLInputElement).value)}
          />
        ) : null}
      </div>
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={save.running}>
          保存
        </button>
      </div>
      <ErrorBox error={save.error} title="保存失败" />
      {saved ? <Notice tone="ok">已保存</Notice> : null}
    </form>
  );
}

export function SettingsView() {
  const settings = useLoad(() => get<Settings>('/api/settings'));
  const s = settings.data;
  const onSaved = (n: Settings) => settings.setData(n);
  return (
    <div class="view settings">
      <h1 class="view-title">设置</h1>
      <ErrorBox error={settings.error} title="读取设置失败" onRetry={() => void settings.reload()} />
      {!s && settings.loading ? <Loading /> : null}
      {s?.load_error ? (
        <Notice tone="bad">{s.load_error}。保存任何设置前，原文件会另存一份，密钥与令牌不会丢失。</Notice>
      ) : null}
      {s?.unreadable_settings_kept_as ? (
        <Notice tone="warn">无法读取的原设置文件已另存为 {s.unreadable_settings_kept_as}，其中的密钥与令牌可从该文件找回。</Notice>
      ) : null}
      {s ? (
        <>
          <Section title="语音识别" id="asr">
            <AsrForm settings={s} onSaved={onSaved} />
          </Section>
          <Section title="工作时段" id="schedule">
            <ScheduleForm settings={s} onSaved={onSaved} />
          </Section>
          <Section title="浏览器" id="browser">
            <BrowserForm settings={s} onSaved={onSaved} />
          </Section>
        </>
      ) : null}
      <SystemSections />
    </div>
  );
}
