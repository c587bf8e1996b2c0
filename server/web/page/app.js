// The web viewer of ostavel-relay: login, the live picture, the alarms, the shutdown order.
// Plain JavaScript, no build step; every file comes from the relay itself.
"use strict";

const TEXTS = {
  zh: {
    title: "Ostavel 看家",
    plainHttp: "连接未加密（HTTP）：密码和画面可被同一网络中的人看到。在家庭网络以外请使用 HTTPS。",
    understood: "知道了",
    loginTitle: "登录摄像头",
    cidLabel: "摄像头号码（CID）",
    passwordLabel: "观看密码",
    passwordHint: "摄像头没有设观看密码时，只填号码即可。",
    login: "登录",
    loggingIn: "正在登录…",
    wrongPassword: "密码错误",
    missingCid: "请填写摄像头号码",
    locked: (minutes) => `尝试次数过多，请 ${minutes} 分钟后再试`,
    busy: "服务器忙，请稍后再试",
    noConnection: "无法连接中继服务器",
    sessionEnded: "会话已结束，请重新登录",
    online: "在线",
    offline: "离线",
    connecting: "正在连接…",
    latestPicture: (time) => `最新画面：${time}`,
    noPictureYet: "还没有画面",
    cameraOffline: "摄像头离线：电脑关机、程序未运行或网络中断",
    noPictureFor: "10 秒以上没有收到新画面",
    waitingPicture: "正在等待摄像头的画面…",
    linkLost: "与中继服务器的连接中断，正在重连…",
    h264: "在浏览器中解码视频（H.264）",
    hd: "高清实时画面（流量较大）",
    shutdown: "关闭摄像头电脑",
    confirmShutdown: "确定要关闭摄像头所在的电脑吗？关机后需要有人在家重新开机。",
    cancel: "取消",
    shutdownNow: "关机",
    shutdownSent: "关机命令已发送",
    shutdownOffline: "摄像头不在线，无法关机",
    shutdownFailed: "关机命令未能发送",
    live: "实时画面",
    alarms: "报警记录",
    logout: "退出",
    noAlarms: "还没有报警记录",
    more: "更多",
    before: "报警前",
    after: "报警时",
    newAlarm: "新的报警",
    close: "关闭",
    cameraBadge: (cid) => `CID ${cid}`,
  },
  en: {
    title: "Ostavel home watch",
    plainHttp: "This connection is not encrypted (HTTP): people on the same network can see the password and the pictures. Use HTTPS outside your home network.",
    understood: "OK",
    loginTitle: "Log in to a camera",
    cidLabel: "Camera number (CID)",
    passwordLabel: "Viewing password",
    passwordHint: "A camera without a viewing password opens with its number alone.",
    login: "Log in",
    loggingIn: "Logging in…",
    wrongPassword: "Wrong password",
    missingCid: "Enter the camera number",
    locked: (minutes) => `Too many attempts. Try again in ${minutes} minute(s).`,
    busy: "The server is busy. Try again shortly.",
    noConnection: "Cannot reach the relay server",
    sessionEnded: "Your session has ended. Please log in again.",
    online: "Online",
    offline: "Offline",
    connecting: "Connecting…",
    latestPicture: (time) => `Latest picture: ${time}`,
    noPictureYet: "No picture yet",
    cameraOffline: "The camera is offline: its computer is off, the program is not running, or the network is down",
    noPictureFor: "No new picture for more than 10 seconds",
    waitingPicture: "Waiting for the camera's picture…",
    linkLost: "Lost the connection to the relay server, reconnecting…",
    h264: "Decode the video in the browser (H.264)",
    hd: "HD live picture (uses more data)",
    shutdown: "Shut down the camera's computer",
    confirmShutdown: "Shut down the computer the camera runs on? Someone at home must switch it on again.",
    cancel: "Cancel",
    shutdownNow: "Shut down",
    shutdownSent: "The shutdown order was sent",
    shutdownOffline: "The camera is offline; it cannot be shut down",
    shutdownFailed: "The shutdown order could not be sent",
    live: "Live",
    alarms: "Alarms",
    logout: "Log out",
    noAlarms: "No alarms yet",
    more: "More",
    before: "Before",
    after: "Alarm",
    newAlarm: "New alarm",
    close: "Close",
    cameraBadge: (cid) => `CID ${cid}`,
  },
};

// Chinese unless the browser prefers English.
function chooseLanguage() {
  const preferred = navigator.languages && navigator.languages.length
    ? navigator.languages : [navigator.language || "zh"];
  for (const tag of preferred) {
    const lower = String(tag).toLowerCase();
    if (lower.startsWith("zh")) return "zh";
    if (lower.startsWith("en")) return "en";
  }
  return "zh";
}

const language = chooseLanguage();
const T = TEXTS[language];
const DATE_FORMAT = makeDateFormat();
const STALE_MS = 10000;
const SESSION_ENDED = 4001;

const $ = (id) => document.getElementById(id);

const state = {
  cid: 0,
  csrf: "",
  socket: null,
  socketOpen: false,
  reconnectMs: 1000,
  reconnectTimer: 0,
  online: false,
  clockOffsetMs: 0,       // server clock minus this browser's clock
  latestPictureMs: 0,     // server time of the latest picture
  pictureUrl: "",
  view: "live",
  oldestAlarmId: 0,
  shownAlarms: new Set(),
  unseenAlarms: 0,
  useH264: false,
  decoder: null,
  hdAvailable: false,     // the relay offers HD (its hello says so)
  hdWanted: true,         // the user's switch: HD unless turned off (a metered link)
  hdOffered: null,        // the camera sends HD now (null: not known yet)
  hdDecoder: null,
  hdCodec: "",
  hdWaitingKeyframe: true,
  hdDecoderFailed: false,
};

// When each picture was drawn, with the capture time it carried (HD frames), so that the delay
// from the camera to the screen can be measured; the last 2000.
const drawLog = [];
window.ostavelDrawLog = drawLog;

function noteDrawn(captureUs, kind) {
  drawLog.push({ captureUs, drawnMs: performance.timeOrigin + performance.now(), kind });
  if (drawLog.length > 2000) drawLog.shift();
}

function applyTexts() {
  document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
  document.title = T.title;
  for (const element of document.querySelectorAll("[data-text]")) {
    const text = T[element.dataset.text];
    if (typeof text === "string") element.textContent = text;
  }
}

// Dates in the order of the browser's own languages (month first in en-US, day first in de-DE),
// whichever language the page's texts are in.
function makeDateFormat() {
  const options = {
    year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  };
  try {
    return new Intl.DateTimeFormat(navigator.languages ? [...navigator.languages] : undefined, options);
  } catch (e) {
    return new Intl.DateTimeFormat(undefined, options);  // a tag the browser cannot use
  }
}

function formatTime(ms) {
  return DATE_FORMAT.format(new Date(ms));
}

let toastTimer = 0;
function showToast(text) {
  const toast = $("toast");
  toast.textContent = text;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, 4000);
}

// The page says once that plain HTTP is not encrypted.
function showPlainNotice() {
  if (location.protocol === "https:") return;
  let seen = false;
  try { seen = localStorage.getItem("ostavel.plainNoticeSeen") === "1"; } catch (e) { /* private mode */ }
  if (seen) return;
  $("plain-notice").hidden = false;
  $("plain-dismiss").addEventListener("click", () => {
    $("plain-notice").hidden = true;
    try { localStorage.setItem("ostavel.plainNoticeSeen", "1"); } catch (e) { /* private mode */ }
  });
}

// ---- login ----

function showLogin(message) {
  closeSocket();
  state.cid = 0;
  state.csrf = "";
  $("tabs").hidden = true;
  $("live-view").hidden = true;
  $("alarms-view").hidden = true;
  $("camera-badge").hidden = true;
  $("login-view").hidden = false;
  const error = $("login-error");
  error.textContent = message || "";
  error.hidden = !message;
}

async function logIn(event) {
  event.preventDefault();
  const cid = $("cid").value.trim();
  const error = $("login-error");
  if (!/^[0-9]{1,10}$/.test(cid)) {
    error.textContent = T.missingCid;
    error.hidden = false;
    return;
  }
  const button = $("login-button");
  button.disabled = true;
  button.textContent = T.loggingIn;
  error.hidden = true;
  try {
    const response = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ cid, password: $("password").value }),
      credentials: "same-origin",
    });
    const answer = await response.json().catch(() => ({}));
    if (response.ok) {
      $("password").value = "";
      startViewing(answer);
      return;
    }
    if (response.status === 429) {
      error.textContent = T.locked(Math.max(1, Math.ceil((answer.retryAfterSeconds || 600) / 60)));
    } else if (response.status === 503) {
      error.textContent = T.busy;
    } else {
      error.textContent = T.wrongPassword;
    }
  } catch (e) {
    error.textContent = T.noConnection;
  } finally {
    button.disabled = false;
    button.textContent = T.login;
  }
  error.hidden = false;
}

async function logOut() {
  try {
    await fetch("/api/logout", { method: "POST", headers: { "X-CSRF-Token": state.csrf }, credentials: "same-origin" });
  } catch (e) { /* the cookie ends with the session anyway */ }
  showLogin("");
}

// ---- after login ----

function startViewing(session) {
  state.cid = session.cid;
  state.csrf = session.csrf;
  $("login-view").hidden = true;
  $("tabs").hidden = false;
  const badge = $("camera-badge");
  badge.textContent = T.cameraBadge(session.cid);
  badge.hidden = false;
  $("alarm-list").textContent = "";
  state.shownAlarms.clear();
  state.oldestAlarmId = 0;
  state.latestPictureMs = 0;
  state.online = Boolean(session.online);
  setUpHdChoice();
  setUpH264Choice();
  showView(location.hash === "#alarms" ? "alarms" : "live");
  connectSocket();
  loadAlarms(false);
}

function showView(view) {
  state.view = view;
  $("live-view").hidden = view !== "live";
  $("alarms-view").hidden = view !== "alarms";
  $("tab-live").classList.toggle("current", view === "live");
  $("tab-alarms").classList.toggle("current", view === "alarms");
  if (view === "alarms") {
    state.unseenAlarms = 0;
    $("alarm-count").hidden = true;
  }
  history.replaceState(null, "", view === "alarms" ? "#alarms" : "#live");
  updateLiveStatus();
}

// ---- the live socket ----

function connectSocket() {
  closeSocket();
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/live");
  socket.binaryType = "arraybuffer";
  state.socket = socket;
  socket.addEventListener("open", () => {
    state.socketOpen = true;
    state.reconnectMs = 1000;
    state.hdOffered = null;
    updateLiveStatus();
  });
  socket.addEventListener("message", (event) => {
    if (typeof event.data === "string") {
      onSocketText(event.data);
    } else {
      onSocketPicture(event.data);
    }
  });
  socket.addEventListener("close", (event) => {
    if (state.socket !== socket) return;
    state.socket = null;
    state.socketOpen = false;
    if (event.code === SESSION_ENDED) {
      showLogin(T.sessionEnded);
      return;
    }
    // A refused upgrade (the session ended while the page was away) looks like 1006: ask.
    fetch("/api/session", { credentials: "same-origin" }).then((response) => {
      if (response.status === 401) {
        showLogin(T.sessionEnded);
      } else {
        scheduleReconnect();
      }
    }, scheduleReconnect);
    updateLiveStatus();
  });
}

function scheduleReconnect() {
  if (!state.cid) return;
  clearTimeout(state.reconnectTimer);
  state.reconnectTimer = setTimeout(connectSocket, state.reconnectMs);
  state.reconnectMs = Math.min(state.reconnectMs * 2, 30000);
}

function closeSocket() {
  clearTimeout(state.reconnectTimer);
  const socket = state.socket;
  state.socket = null;
  state.socketOpen = false;
  if (socket) socket.close();
}

function onSocketText(text) {
  let message;
  try { message = JSON.parse(text); } catch (e) { return; }
  if (message.type === "hello") {
    state.clockOffsetMs = message.serverNowMs - Date.now();
    state.hdAvailable = Boolean(message.hd);
    sendVideoChoice();
  } else if (message.type === "hd") {
    state.hdOffered = Boolean(message.offered);
    if (!state.hdOffered) closeHdDecoder();
  } else if (message.type === "camera") {
    state.online = Boolean(message.online);
  } else if (message.type === "alarm") {
    addAlarm({ id: message.id, atMs: message.atMs, full: Boolean(message.full) }, true);
  }
  updateLiveStatus();
}

function onSocketPicture(buffer) {
  const view = new DataView(buffer);
  if (buffer.byteLength < 10) return;
  const kind = view.getUint8(0);
  const atMs = Number(view.getBigUint64(1));
  state.latestPictureMs = atMs;
  if (kind >= 4) {
    // HD: the capture time (microseconds) before the frame.
    if (buffer.byteLength < 18) return;
    const captureUs = Number(view.getBigUint64(9));
    const payload = new Uint8Array(buffer, 17);
    if (kind === 6) {
      showJpeg(payload, captureUs);
    } else {
      decodeHd(payload, kind === 4, captureUs);
    }
  } else if (kind === 1) {
    showJpeg(new Uint8Array(buffer, 9), 0);
  } else if (state.decoder) {
    decodeH264(new Uint8Array(buffer, 9), kind === 2, atMs);
  }
  updateLiveStatus();
}

// The live view takes the shape of the picture it shows: 176 x 144, or the camera's own size.
function setPictureShape(width, height) {
  const live = $("live-view");
  live.style.setProperty("--picture-width", String(width));
  live.style.setProperty("--picture-height", String(height));
  live.classList.toggle("hd", width > 176);
}

function showJpeg(bytes, captureUs) {
  const picture = $("live-picture");
  const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
  const previous = state.pictureUrl;
  state.pictureUrl = url;
  picture.onload = () => {
    if (previous) URL.revokeObjectURL(previous);
    setPictureShape(picture.naturalWidth, picture.naturalHeight);
    noteDrawn(captureUs, "jpeg");
  };
  picture.src = url;
  picture.hidden = false;
  $("live-canvas").hidden = true;
}

function drawOnCanvas(frame) {
  const canvas = $("live-canvas");
  if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
    canvas.width = frame.displayWidth;
    canvas.height = frame.displayHeight;
  }
  canvas.getContext("2d").drawImage(frame, 0, 0);
  setPictureShape(frame.displayWidth, frame.displayHeight);
  canvas.hidden = false;
  $("live-picture").hidden = true;
}

// ---- HD: the camera's own frames, decoded here (WebCodecs, only in a secure context) ----

function h264Possible() {
  return window.isSecureContext && typeof window.VideoDecoder === "function";
}

// What the page asks the relay for: HD while the user wants it (decoded here, or as JPEGs by
// the relay for a browser without a video decoder), else the slow sequence.
function sendVideoChoice() {
  if (!state.socket || !state.socketOpen) return;
  let video = state.useH264 ? "h264" : "jpeg";
  if (state.hdAvailable && state.hdWanted) {
    video = h264Possible() && !state.hdDecoderFailed ? "hd" : "hdjpeg";
  }
  state.socket.send(JSON.stringify({ video }));
  $("hd-toggle").checked = state.hdWanted;
}

function setUpHdChoice() {
  try { state.hdWanted = localStorage.getItem("ostavel.hd") !== "0"; } catch (e) { /* private mode */ }
  const toggle = $("hd-toggle");
  toggle.checked = state.hdWanted;
  toggle.onchange = () => {
    state.hdWanted = toggle.checked;
    try { localStorage.setItem("ostavel.hd", toggle.checked ? "1" : "0"); } catch (e) { /* private mode */ }
    if (!state.hdWanted) closeHdDecoder();
    state.hdOffered = null;
    sendVideoChoice();
    updateLiveStatus();
  };
}

// The codec string of the stream's SPS (the NAL unit of type 7 in a keyframe): avc1.PPCCLL,
// its profile, constraint flags and level as the decoder is to be told them.
function codecOfSps(bytes) {
  for (let i = 0; i + 6 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 7) {
      const hex = (value) => value.toString(16).toUpperCase().padStart(2, "0");
      return "avc1." + hex(bytes[i + 4]) + hex(bytes[i + 5]) + hex(bytes[i + 6]);
    }
  }
  return "";
}

function closeHdDecoder() {
  if (state.hdDecoder) {
    try { state.hdDecoder.close(); } catch (e) { /* already closed */ }
  }
  state.hdDecoder = null;
  state.hdCodec = "";
  state.hdWaitingKeyframe = true;
}

function decodeHd(bytes, keyframe, captureUs) {
  if (!h264Possible() || state.hdDecoderFailed) return;
  if (keyframe) {
    const codec = codecOfSps(bytes);
    if (codec && codec !== state.hdCodec) {
      closeHdDecoder();
      state.hdDecoder = new VideoDecoder({
        output: (frame) => {
          drawOnCanvas(frame);
          noteDrawn(frame.timestamp, "hd");
          frame.close();
        },
        // A browser that cannot decode this stream after all takes the relay's JPEGs of it.
        error: () => {
          closeHdDecoder();
          state.hdDecoderFailed = true;
          sendVideoChoice();
        },
      });
      state.hdDecoder.configure({ codec, optimizeForLatency: true });
      state.hdCodec = codec;
    }
  }
  const decoder = state.hdDecoder;
  if (!decoder || decoder.state !== "configured") return;
  // A browser that cannot keep up skips to the next keyframe rather than fall behind.
  if (!keyframe && (state.hdWaitingKeyframe || decoder.decodeQueueSize > 30)) {
    state.hdWaitingKeyframe = true;
    return;
  }
  state.hdWaitingKeyframe = false;
  try {
    decoder.decode(new EncodedVideoChunk({ type: keyframe ? "key" : "delta", timestamp: captureUs, data: bytes }));
  } catch (e) {
    state.hdWaitingKeyframe = true;
  }
}

// ---- the slow sequence's H.264 in the browser (WebCodecs, only in a secure context) ----

function setUpH264Choice() {
  const choice = $("h264-choice");
  if (!h264Possible()) {
    choice.hidden = true;
    state.useH264 = false;
    return;
  }
  const decoderConfig = { codec: "avc1.42E01E", optimizeForLatency: true };
  VideoDecoder.isConfigSupported(decoderConfig).then((support) => {
    if (!support.supported) return;
    choice.hidden = false;
    const toggle = $("h264-toggle");
    let wanted = false;
    try { wanted = localStorage.getItem("ostavel.h264") === "1"; } catch (e) { /* private mode */ }
    toggle.checked = wanted;
    if (wanted) switchH264(true);
    toggle.onchange = () => {
      try { localStorage.setItem("ostavel.h264", toggle.checked ? "1" : "0"); } catch (e) { /* private mode */ }
      switchH264(toggle.checked);
    };
  }, () => {});
}

function switchH264(on) {
  if (on && !state.decoder) {
    state.decoder = new VideoDecoder({
      output: (frame) => {
        drawOnCanvas(frame);
        noteDrawn(0, "h264");
        frame.close();
      },
      error: () => { switchH264(false); $("h264-toggle").checked = false; },
    });
    state.decoder.configure({ codec: "avc1.42E01E", optimizeForLatency: true });
    state.waitingKeyframe = true;
  } else if (!on && state.decoder) {
    try { state.decoder.close(); } catch (e) { /* already closed */ }
    state.decoder = null;
  }
  state.useH264 = on;
  sendVideoChoice();
}

function decodeH264(bytes, keyframe, atMs) {
  if (state.waitingKeyframe && !keyframe) return;
  state.waitingKeyframe = false;
  try {
    state.decoder.decode(new EncodedVideoChunk({ type: keyframe ? "key" : "delta", timestamp: atMs * 1000, data: bytes }));
  } catch (e) {
    state.waitingKeyframe = true;
  }
}

// ---- what the live view says ----

function updateLiveStatus() {
  const onlineState = $("online-state");
  const message = $("live-message");
  const time = $("picture-time");
  time.textContent = state.latestPictureMs ? T.latestPicture(formatTime(state.latestPictureMs)) : T.noPictureYet;
  let text = "";
  if (!state.socketOpen) {
    onlineState.textContent = T.connecting;
    onlineState.className = "state";
    text = state.cid ? T.linkLost : "";
    if (state.socket) text = T.connecting;
  } else {
    onlineState.textContent = state.online ? T.online : T.offline;
    onlineState.className = "state " + (state.online ? "online" : "offline");
    const ageMs = Date.now() + state.clockOffsetMs - state.latestPictureMs;
    if (!state.online) {
      text = T.cameraOffline;
    } else if (!state.latestPictureMs) {
      text = T.waitingPicture;
    } else if (ageMs > STALE_MS) {
      text = T.noPictureFor;
    }
  }
  message.textContent = text;
  message.hidden = !text;
  // The HD switch while the camera sends HD, or while it is off (the camera may send it); the
  // slow sequence's own choice only while that is what the page shows.
  const hdShown = state.hdAvailable && state.hdWanted && state.hdOffered !== false;
  $("hd-choice").hidden = !(state.hdAvailable && (state.hdOffered === true || !state.hdWanted));
  $("h264-choice").classList.toggle("behind-hd", hdShown);
  // The order reaches only a camera that is online now.
  const reachable = state.socketOpen && state.online;
  $("shutdown-button").disabled = !reachable;
  $("confirm-yes").disabled = !reachable;
}

// ---- alarms ----

async function loadAlarms(more) {
  const query = more && state.oldestAlarmId ? "?before=" + state.oldestAlarmId : "";
  const button = $("alarm-more");
  button.disabled = true;
  try {
    const response = await fetch("/api/alarms" + query, { credentials: "same-origin" });
    if (response.status === 401) {
      showLogin(T.sessionEnded);
      return;
    }
    const answer = await response.json();
    for (const alarm of answer.alarms) addAlarm(alarm, false);
    button.hidden = !answer.more;
  } catch (e) {
    showToast(T.noConnection);
  } finally {
    button.disabled = false;
    $("alarm-empty").hidden = state.shownAlarms.size > 0;
  }
}

function pictureButton(alarm, which, caption) {
  const button = document.createElement("button");
  button.type = "button";
  const image = document.createElement("img");
  image.src = `/api/alarms/${alarm.id}/${which}.jpg`;
  image.alt = caption;
  image.loading = "lazy";
  image.width = 176;
  image.height = 144;
  const label = document.createElement("span");
  label.textContent = caption;
  button.append(image, label);
  // Enlarged, the picture at the camera's own size when the alarm has it.
  const large = alarm.full ? `/api/alarms/${alarm.id}/${which}-full.jpg` : image.src;
  button.addEventListener("click", () => enlarge(large, image.src, `${caption} · ${formatTime(alarm.atMs)}`));
  return button;
}

// New alarms (pushed while the page is open) go on top; pages of older ones below.
function addAlarm(alarm, isNew) {
  if (state.shownAlarms.has(alarm.id)) return;
  state.shownAlarms.add(alarm.id);
  const item = document.createElement("li");
  item.className = "alarm" + (isNew ? " new" : "");
  item.dataset.id = String(alarm.id);
  const heading = document.createElement("h3");
  heading.textContent = formatTime(alarm.atMs);
  const pictures = document.createElement("div");
  pictures.className = "alarm-pictures";
  pictures.append(pictureButton(alarm, "before", T.before), pictureButton(alarm, "after", T.after));
  item.append(heading, pictures);
  const list = $("alarm-list");
  if (isNew) {
    list.prepend(item);
    if (state.view !== "alarms") {
      state.unseenAlarms += 1;
      $("alarm-count").textContent = String(state.unseenAlarms);
      $("alarm-count").hidden = false;
      showToast(`${T.newAlarm} · ${formatTime(alarm.atMs)}`);
    }
  } else {
    list.append(item);
    if (!state.oldestAlarmId || alarm.id < state.oldestAlarmId) state.oldestAlarmId = alarm.id;
  }
  $("alarm-empty").hidden = true;
}

function enlarge(source, fallback, caption) {
  const picture = $("lightbox-picture");
  const lightbox = $("lightbox");
  picture.onload = () => {
    lightbox.style.setProperty("--picture-width", String(picture.naturalWidth));
    lightbox.style.setProperty("--picture-height", String(picture.naturalHeight));
    lightbox.classList.toggle("full", picture.naturalWidth > 176);
  };
  picture.onerror = () => { if (picture.src !== new URL(fallback, location.href).href) picture.src = fallback; };
  picture.src = source;
  $("lightbox-caption").textContent = caption;
  $("lightbox").hidden = false;
  $("lightbox-close").focus();
}

// ---- shutdown ----

async function orderShutdown() {
  $("confirm").hidden = true;
  try {
    const response = await fetch("/api/shutdown", {
      method: "POST",
      headers: { "X-CSRF-Token": state.csrf },
      credentials: "same-origin",
    });
    if (response.ok) {
      showToast(T.shutdownSent);
    } else if (response.status === 409) {
      showToast(T.shutdownOffline);
    } else if (response.status === 401) {
      showLogin(T.sessionEnded);
    } else {
      showToast(T.shutdownFailed);
    }
  } catch (e) {
    showToast(T.noConnection);
  }
}

// ---- start ----

function wireUp() {
  $("login-form").addEventListener("submit", logIn);
  $("tab-live").addEventListener("click", () => showView("live"));
  $("tab-alarms").addEventListener("click", () => showView("alarms"));
  $("logout").addEventListener("click", logOut);
  $("alarm-more").addEventListener("click", () => loadAlarms(true));
  $("shutdown-button").addEventListener("click", () => { $("confirm").hidden = false; });
  $("confirm-no").addEventListener("click", () => { $("confirm").hidden = true; });
  $("confirm-yes").addEventListener("click", orderShutdown);
  // The close button, the picture or the dark around it: each closes the enlarged picture.
  $("lightbox").addEventListener("click", () => { $("lightbox").hidden = true; });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      $("lightbox").hidden = true;
      $("confirm").hidden = true;
    }
  });
  setInterval(updateLiveStatus, 1000);
}

// The login form shows at once; a session still valid then opens the live page, unless the
// user logged in while the relay was answering.
async function start() {
  applyTexts();
  wireUp();
  showPlainNotice();
  showLogin("");
  try {
    const response = await fetch("/api/session", { credentials: "same-origin" });
    if (response.ok) {
      const session = await response.json();
      if (!state.cid) startViewing(session);
    }
  } catch (e) { /* the login form stays */ }
}

start();
