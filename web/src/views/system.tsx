import { useState } from 'preact/hooks';
import { get, post, put } from '../api';
import { Chip, ErrorBox, Loading, Notice, Section, useAction, useLoad } from '../components';

export interface KeepaliveStatus {
  os: string;
  supported: boolean;
  sleep_blocked: boolean;
  lid_action: string;
  lid_safe: boolean;
  modern_standby?: boolean;
  external_displays?: number;
  auto_start: boolean;
}

interface KeepaliveAnswer {
  ok: boolean;
  status: Omit<KeepaliveStatus, 'auto_start'>;
}

interface Evidence {
  ok: boolean;
  command: string;
  evidence: string;
}

export interface AutostartStatus {
  platform: string;
  enabled: boolean;
  executable: string;
}

interface AutostartAnswer {
  ok: boolean;
  message: string;
  enabled: boolean;
}

const OS_NAME: Record<string, string> = { linux: 'Linux', darwin: 'macOS', windows: 'Windows' };

// What closing the lid does, in words, and whether fetching goes on.
const LID: Record<string, string> = {
  do_nothing: '合上盖子时不采取任何操作：抓取和转写会继续。',
  sleep: '合上盖子时会睡眠：抓取和转写会停下来。',
  suspend: '合上盖子时会挂起：抓取和转写会停下来。',
  hibernate: '合上盖子时会休眠：抓取和转写会停下来。',
  shutdown: '合上盖子时会关机。',
  no_lid: '这台电脑没有盖子。',
  unknown: '无法判断合上盖子时会做什么。',
};

const LID_ADVICE: Record<string, string> = {
  linux: '要让合盖后继续抓取：在 /etc/systemd/logind.conf 里设置 HandleLidSwitch=ignore，然后重启 systemd-logind。',
  windows: '要让合盖后继续抓取：控制面板 → 电源选项 → 选择关闭笔记本计算机盖的功能 → 「不采取任何操作」。',
  darwin: 'macOS 合盖后通常会睡眠；接上电源和外接显示器时可以合盖继续运行。',
};

function KeepAwake() {
  const st = useLoad(() => get<KeepaliveStatus>('/api/keepalive'));
  const [evidence, setEvidence] = useState<Evidence | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const toggle = useAction(async (on: boolean) => {
    setNote(null);
    const r = await post<KeepaliveAnswer>(on ? '/api/keepalive/enable' : '/api/keepalive/disable');
    if (on && !r.ok) setNote('没能阻止休眠：这个系统缺少所需的系统功能（详见日志）。');
    await st.reload();
  });
  const auto = useAction(async (value: boolean) => {
    await put('/api/keepalive/auto_start', { auto_start: value });
    await st.reload();
  });
  const verify = useAction(async () => {
    setEvidence(null);
    setEvidence(await get<Evidence>('/api/keepalive/verify'));
  });
  const s = st.data;
  const lidText = s ? LID[s.lid_action] ?? `合上盖子时：${s.lid_action}。` : '';
  return (
    <Section
      title="防止休眠"
      id="keepalive"
      actions={
        s?.supported ? (
          <button
            type="button"
            class={`btn btn-small${s.sleep_blocked ? '' : ' btn-primary'}`}
            disabled={toggle.running}
            onClick={() => void toggle.run(!s.sleep_blocked)}
          >
            {s.sleep_blocked ? '停用' : '启用'}
          </button>
        ) : null
      }
    >
      <p class="hint">抓取和转写在后台进行；电脑睡着了就会停。启用后 tarnwicket 运行期间系统不会自动睡眠。</p>
      <ErrorBox error={st.error} title="读取状态失败" onRetry={() => void st.reload()} />
      {!s && st.loading ? <Loading /> : null}
      {s ? (
        <>
          <div class="cloud-head">
            <Chip tone={s.sleep_blocked ? 'ok' : 'muted'}>{s.sleep_blocked ? '正在阻止休眠' : '未启用'}</Chip>
            <span class="muted">{OS_NAME[s.os] ?? s.os}</span>
          </div>
          {!s.supported ? <Notice tone="warn">这个系统不支持防止休眠。</Notice> : null}
          <p class={s.lid_safe || s.lid_action === 'no_lid' ? '' : 'bad-text'}>{lidText}</p>
          {!s.lid_safe && s.lid_action !== 'no_lid' && LID_ADVICE[s.os] ? <p class="hint">{LID_ADVICE[s.os]}</p> : null}
          {s.modern_standby ? (
            <Notice tone="warn">这台电脑使用「现代待机」（S0）：屏幕关闭后系统仍可能进入低功耗状态，长时间任务请接上电源。</Notice>
          ) : null}
          {typeof s.external_displays === 'number' && s.os === 'darwin' ? (
            <p class="muted">外接显示器：{s.external_displays} 台</p>
          ) : null}
          <label class="check">
            <input
              type="checkbox"
              name="keepalive_auto_start"
              checked={s.auto_start}
              disabled={auto.running}
              onChange={(e) => void auto.run((e.target as HTMLInputElement).checked)}
            />
            tarnwicket 启动时自动防止休眠
          </label>
          <div class="form-actions">
            <button type="button" class="btn btn-small" disabled={verify.running} onClick={() => void verify.run()}>
              {verify.running ? '查询中…' : '查看系统记录'}
            </button>
          </div>
        </>
      ) : null}
      {note ? <Notice tone="warn">{note}</Notice> : null}
      <ErrorBox error={toggle.error || auto.error || verify.error} />
      {evidence ? (
        <div class="evidence">
          <Notice tone={evidence.ok ? 'ok' : 'warn'}>
            {evidence.ok ? '系统确认：休眠已被阻止。' : '系统里没有看到阻止休眠的记录。'}
            <span class="muted">（{evidence.command}）</span>
          </Notice>
          {evidence.evidence ? <pre class="report-text">{evidence.evidence}</pre> : null}
        </div>
      ) : null}
    </Section>
  );
}

function StartAtLogin() {
  const st = useLoad(() => get<AutostartStatus>('/api/autostart/status'));
  const [answer, setAnswer] = useState<AutostartAnswer | null>(null);
  const toggle = useAction(async (on: boolean) => {
    setAnswer(null);
    setAnswer(await post<AutostartAnswer>(on ? '/api/autostart/enable' : '/api/autostart/disable'));
    await st.reload();
  });
  const s = st.data;
  return (
    <Section
      title="开机启动"
      id="autostart"
      actions={
        s ? (
          <button
            type="button"
            class={`btn btn-small${s.enabled ? '' : ' btn-primary'}`}
            disabled={toggle.running}
            onClick={() => void toggle.run(!s.enabled)}
          >
            {s.enabled ? '关闭' : '开启'}
          </button>
        ) : null
      }
    >
      <p class="hint">登录系统后自动在后台启动 tarnwicket，不用每次手动打开。</p>
      <ErrorBox error={st.error} title="读取状态失败" onRetry={() => void st.reload()} />
      {!s && st.loading ? <Loading /> : null}
      {s ? (
        <div class="cloud-head">
          <Chip tone={s.enabled ? 'ok' : 'muted'}>{s.enabled ? '已开启' : '未开启'}</Chip>
          {s.executable ? <code class="path">{s.executable}</code> : null}
        </div>
      ) : null}
      <ErrorBox error={toggle.error} />
      {answer ? <Notice tone={answer.ok ? 'ok' : 'bad'}>{answer.message || (answer.ok ? '已完成。' : '没有成功。')}</Notice> : null}
    </Section>
  );
}

export function SystemSections() {
  return (
    <>
      <KeepAwake />
      <StartAtLogin />
    </>
  );
}
