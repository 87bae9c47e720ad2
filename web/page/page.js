// The drawing page: draws with pen, touch or mouse on a surface shaped like the desktop's, and sends
// what it draws over one WebSocket (docs/web-protocol.md). Strokes in progress go as "StrokeProgress"
// updates, finished actions as "SceneUpdate" scene action streams (docs/app-protocol.md,
// docs/scene-stream.md). Every action is kept until the desktop acknowledges it and is sent again after
// a reconnection, so nothing is lost and nothing is applied twice.
'use strict';

(() => {

// ------------------------------------------------------------------------------------------- wire

const Version = 2;
const MsgHello = 0x01, MsgAction = 0x02, MsgShare = 0x03, MsgConfirm = 0x04, MsgPageSealed = 0x05;
const MsgWelcome = 0x81, MsgAck = 0x82, MsgSurface = 0x83, MsgRefused = 0x84, MsgNotTaken = 0x85;
const MsgSceneSync = 0x86, MsgLiveStrokes = 0x87;
const MsgChallenge = 0x88, MsgProof = 0x89, MsgDesktopSealed = 0x8a;
// Hello's features: this page shows the desktop's drawing; its person's name follows.
const FeatureSceneSync = 0x01, FeatureName = 0x02;
// Why a desktop refuses a page (Refused's reason).
const RefusedCodeNeeded = 1, RefusedWrongCode = 2, RefusedTooManyAttempts = 3;
const RefusedRoomFull = 5, RefusedRemoved = 6, RefusedOldAddress = 7;
const KindSceneUpdate = 1, KindStrokeProgress = 2;
// The codes this page closes its socket with. A browser lets a page close only with 1000 or 3000-4999
// (any other throws and leaves the socket open), so its protocol errors have codes of their own.
const CloseNoAck = 4000, CloseOutOfStep = 4001, CloseUnreadable = 4002;

// Scene action kinds (docs/scene-stream.md).
const saBackColor = 0, saFreehand = 1, saStrokeColor = 3, saClear = 4, saUndo = 5, saPenWidth = 6;
const spPoints = 1, spCancel = 2;

// What a scene starts with, until the drawing says otherwise (the desktop's defaults).
const DefaultBackColor = 0xFF008000;
const StartStrokeColor = 0xFFFFFFFF;
const StartPenWidth = 1;

// A message is at most 1 MiB, its seal included (a type byte and a 32-byte tag): a stroke keeps no
// more points than its action can carry within that.
const MaxMessage = 1 << 20;
const SealBytes = 1 + 32;
const MaxPoints = Math.floor((MaxMessage - SealBytes - 6 - 12) / 8);

const utf8 = new TextEncoder();
// The longest name a Hello carries, in UTF-8 bytes; the input keeps names well below it.
const MaxNameBytes = 200;
const utf8Decoder = new TextDecoder('utf-8', { fatal: false });

// The access code never travels: the page proves it knows it (pairing.js), and only when the
// desktop's Challenge says it has one. The nonce is this socket's half of the exchange's session.
function hello(pageId, nonce, name) {
  const named = utf8.encode(name).subarray(0, MaxNameBytes);
  const bytes = new Uint8Array(2 + 16 + 32 + 1 + (named.length ? 2 + named.length : 0));
  const view = new DataView(bytes.buffer);
  bytes[0] = MsgHello;
  bytes[1] = Version;
  bytes.set(pageId, 2);
  bytes.set(nonce, 18);
  let at = 50;
  bytes[at++] = FeatureSceneSync | (named.length ? FeatureName : 0);
  if (named.length) {
    view.setUint16(at, named.length, true);
    bytes.set(named, at + 2);
  }
  return bytes;
}

// An Action message: type, seq, kind, then the payload.
function actionMessage(seq, kind, payloadSize, writePayload) {
  const bytes = new Uint8Array(6 + payloadSize);
  const view = new DataView(bytes.buffer);
  bytes[0] = MsgAction;
  view.setUint32(1, seq, true);
  bytes[5] = kind;
  writePayload(view, 6);
  return bytes;
}

function writePoints(view, at, points, first) {
  for (let i = first; i < points.length; i += 2, at += 8) {
    view.setFloat32(at, points[i], true);
    view.setFloat32(at + 4, points[i + 1], true);
  }
}

// One scene action stream: action word, data word, point count, points. Points are a flat [x, y, ...].
function sceneUpdate(seq, action) {
  const count = action.points.length / 2;
  return actionMessage(seq, KindSceneUpdate, 12 + 8 * count, (view, at) => {
    view.setUint32(at, action.kind, true);
    view.setUint32(at + 4, action.data >>> 0, true);
    view.setUint32(at + 8, count, true);
    writePoints(view, at + 12, action.points, 0);
  });
}

// A stroke update: Points (flat) are the stroke's from index First on.
function strokeProgress(seq, stroke, op, first, points) {
  const count = points.length / 2;
  return actionMessage(seq, KindStrokeProgress, 16 + 8 * count, (view, at) => {
    view.setUint32(at, stroke, true);
    view.setUint32(at + 4, op, true);
    view.setUint32(at + 8, first, true);
    view.setUint32(at + 12, count, true);
    writePoints(view, at + 16, points, 0);
  });
}

// A desktop message as a plain object, or null when it cannot be read.
function readMessage(buffer) {
  const view = new DataView(buffer);
  const has = (n) => view.byteLength >= n;
  const text = (at) => {
    if (!has(at + 2))
      return null;
    const length = view.getUint16(at, true);
    if (!has(at + 2 + length))
      return null;
    return utf8Decoder.decode(new Uint8Array(buffer, at + 2, length));
  };
  if (!has(1))
    return null;
  switch (view.getUint8(0)) {
  case MsgWelcome: {
    const name = has(13) ? text(13) : null;
    return name === null ? null : { type: MsgWelcome, lastSeq: view.getUint32(1, true),
      width: view.getUint32(5, true), height: view.getUint32(9, true), name };
  }
  case MsgAck:
    return has(5) ? { type: MsgAck, seq: view.getUint32(1, true) } : null;
  case MsgSurface:
    return has(9) ? { type: MsgSurface, width: view.getUint32(1, true), height: view.getUint32(5, true) } : null;
  case MsgRefused: {
    const why = has(2) ? text(2) : null;
    return why === null ? null : { type: MsgRefused, reason: view.getUint8(1), text: why };
  }
  case MsgNotTaken: {
    const why = has(5) ? text(5) : null;
    return why === null ? null : { type: MsgNotTaken, seq: view.getUint32(1, true), text: why };
  }
  case MsgSceneSync:
    return readSceneSync(view);
  case MsgLiveStrokes:
    return readLiveStrokes(view);
  default:
    return null;
  }
}

const validSide = (n) => n >= 1 && n <= 32767;

// What others' strokes in progress did (docs/app-protocol.md, LiveStrokes): entries of a slot, an op,
// a stroke id, and for points the pen, the first index and the points. Null unless exactly one message.
function readLiveStrokes(view) {
  const size = view.byteLength;
  if (size < 5)
    return null;
  const count = view.getUint32(1, true);
  let at = 5;
  if (count > (size - at) / 9)
    return null;
  const entries = [];
  for (let i = 0; i < count; ++i) {
    if (size - at < 9)
      return null;
    const slot = view.getUint32(at, true), op = view.getUint8(at + 4), id = view.getUint32(at + 5, true);
    at += 9;
    if (op === 2) {
      entries.push({ slot, ended: true, id });
      continue;
    }
    if (op !== 1 || size - at < 16)
      return null;
    const color = view.getUint32(at, true), width = view.getFloat32(at + 4, true);
    const first = view.getUint32(at + 8, true), points = view.getUint32(at + 12, true);
    at += 16;
    if (points > (size - at) / 8)
      return null;
    const flat = new Array(points * 2);
    for (let p = 0; p < points * 2; ++p, at += 4)
      flat[p] = view.getFloat32(at, true);
    entries.push({ slot, ended: false, id, color, width, first, points: flat });
  }
  return at === size ? { type: MsgLiveStrokes, entries } : null;
}

// The desktop's drawing, or what changed of it (docs/app-protocol.md, SceneSync): flags, background,
// the indices of the actions gone, the actions that follow. Null when it is not exactly one message.
function readSceneSync(view) {
  const size = view.byteLength;
  if (size < 14)
    return null;
  const flags = view.getUint8(1);
  const background = view.getUint32(2, true);
  const removedCount = view.getUint32(6, true);
  let at = 10;
  if (removedCount > (size - at - 4) / 4)
    return null;
  const removed = [];
  for (let i = 0; i < removedCount; ++i, at += 4)
    removed.push(view.getUint32(at, true));
  const count = view.getUint32(at, true);
  at += 4;
  if (count > (size - at) / 12)
    return null;
  const actions = [];
  for (let i = 0; i < count; ++i) {
    if (size - at < 12)
      return null;
    const kind = view.getUint8(at), data = view.getUint32(at + 4, true), points = view.getUint32(at + 8, true);
    at += 12;
    if (points > (size - at) / 8)
      return null;
    const flat = new Array(points * 2);
    for (let p = 0; p < points * 2; ++p, at += 4)
      flat[p] = view.getFloat32(at, true);
    actions.push({ kind, data, points: flat });
  }
  if (at !== size)
    return null;
  return { type: MsgSceneSync, whole: (flags & 1) !== 0, complete: (flags & 2) !== 0, background, removed, actions };
}

// ------------------------------------------------------------------------------------------ scene

// The drawing as this page made it, applied as the desktop applies actions: a background colour
// replaces the background, a clear empties the list and brings the default background back, an undo
// drops the last stored action, anything else is stored.
const scene = {
  backColor: DefaultBackColor,
  actions: [],

  apply(action) {
    switch (action.kind) {
    case saBackColor: this.backColor = action.data; break;
    case saClear: this.actions = []; this.backColor = DefaultBackColor; break;
    case saUndo: this.actions.pop(); break;
    default: this.actions.push(action);
    }
  },

  // The pen as the drawing stands, also after an undo or a clear took a change back.
  latest(kind, start) {
    for (let i = this.actions.length - 1; i >= 0; --i)
      if (this.actions[i].kind === kind)
        return this.actions[i].data;
    return start;
  },
  strokeColor() { return this.latest(saStrokeColor, StartStrokeColor); },
  penWidth() { return this.latest(saPenWidth, StartPenWidth); },
};

// The desktop's drawing, everyone's, as the desktop tells it: shown once it has come whole. What this
// page drew shows at once over it, until a copy that holds it has come.
const desktop = {
  known: false,
  backColor: DefaultBackColor,
  actions: [],
  // The brushes its actions leave, for those that follow.
  color: StartStrokeColor,
  width: StartPenWidth,
};
// This page's actions up to this seq are in the desktop's copy.
let syncedUpTo = 0;
// The others' strokes in progress, by slot: { id, color, width, points (flat) }, in the order they began.
const others = new Map();

// The pen as the person picked it, which the tools show. It reaches the desktop with the next stroke:
// a colour or width picked and never drawn with changes nothing on the drawing, so no Undo is spent
// on it.
const pen = { color: StartStrokeColor, width: StartPenWidth };
// The pen stays with the tab, as the page id does: a reloaded page has its tools back.
const PenKey = 'zelvane-pen';
try {
  const kept = JSON.parse(sessionStorage.getItem(PenKey) || 'null');
  if (kept && Number.isInteger(kept.color) && Number.isInteger(kept.width) && kept.width > 0) {
    pen.color = kept.color >>> 0;
    pen.width = kept.width;
  }
} catch (error) {
  // Nothing kept, or no storage: the starting pen.
}
function keepPen() {
  try {
    sessionStorage.setItem(PenKey, JSON.stringify(pen));
  } catch (error) {
    // No storage: the pen lasts as long as the page.
  }
}

function cssColor(argb) {
  const a = (argb >>> 24) & 0xFF, r = (argb >>> 16) & 0xFF, g = (argb >>> 8) & 0xFF, b = argb & 0xFF;
  return `rgba(${r}, ${g}, ${b}, ${(a / 255).toFixed(3)})`;
}
const hexColor = (argb) => '#' + ((argb & 0xFFFFFF) >>> 0).toString(16).padStart(6, '0');
const argbFromHex = (hex) => (0xFF000000 | parseInt(hex.slice(1), 16)) >>> 0;

// ---------------------------------------------------------------------------------------- surface

const stage = document.getElementById('stage');
const canvas = document.getElementById('surface');
const context = canvas.getContext('2d', { desynchronized: true }) || canvas.getContext('2d');

// The desktop's surface in its pixels: the shape of ours, and the unit of pen widths.
const surface = { width: 640, height: 431, known: false };
// A size told while a stroke is drawn waits for its end: a stroke keeps the surface it began on.
let pendingSurface = null;
let pixelScale = 1; // canvas pixels per desktop pixel

// The largest rectangle of the desktop's shape that fits the stage, centred, in whole CSS pixels.
function placeSurface() {
  const room = stage.getBoundingClientRect();
  const scale = Math.min(room.width / surface.width, room.height / surface.height);
  const w = Math.max(1, Math.floor(surface.width * scale));
  const h = Math.max(1, Math.floor(surface.height * scale));
  canvas.style.width = `${w}px`;
  canvas.style.height = `${h}px`;
  canvas.style.left = `${Math.floor((room.width - w) / 2)}px`;
  canvas.style.top = `${Math.floor((room.height - h) / 2)}px`;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  pixelScale = canvas.width / surface.width;
  render();
}

function setSurface(width, height) {
  if (!validSide(width) || !validSide(height))
    return;
  if (stroke) {
    pendingSurface = { width, height };
    return;
  }
  const changed = width !== surface.width || height !== surface.height || !surface.known;
  surface.width = width;
  surface.height = height;
  surface.known = true;
  if (changed)
    placeSurface();
}

function penFor(target, color, width) {
  target.lineCap = 'butt';
  target.strokeStyle = cssColor(color);
  // A width below one canvas pixel would barely show on a small screen; the desktop draws it as it is.
  target.lineWidth = Math.max(1, width * pixelScale);
}

// Each segment its own band with flat ends, painted as one shape, as the desktop draws a stroke (no
// joins, no seams between segments).
function tracePoints(target, points, from) {
  const w = canvas.width, h = canvas.height;
  target.beginPath();
  for (let i = from + 2; i < points.length; i += 2) {
    target.moveTo(points[i - 2] * w, points[i - 1] * h);
    target.lineTo(points[i] * w, points[i + 1] * h);
  }
  target.stroke();
}

// The stored drawing is kept in a picture of its own: a finished stroke is painted on it whole (the
// segments drawn one by one while it was in progress would show seams), and a stroke in progress is
// painted over a copy of it.
const stored = document.createElement('canvas');
const storedContext = stored.getContext('2d');

// Draws actions on the stored picture, carrying the brushes in Brush from one to the next; with Only,
// draws just the strokes it accepts (their brushes still carry).
function drawActions(actions, brush, only) {
  for (const action of actions) {
    if (action.kind === saStrokeColor)
      brush.color = action.data;
    else if (action.kind === saPenWidth)
      brush.width = action.data;
    else if (action.kind === saFreehand && action.points.length >= 4 && (!only || only(action))) {
      penFor(storedContext, brush.color, brush.width);
      tracePoints(storedContext, action.points, 0);
    }
  }
}

// The picture shown: the stored one, then what this page drew that the desktop's copy does not hold
// yet, then the stroke being drawn.
function showStored() {
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.drawImage(stored, 0, 0);
  if (desktop.known) {
    const brush = { color: StartStrokeColor, width: StartPenWidth };
    for (const action of scene.actions) {
      if (action.kind === saStrokeColor)
        brush.color = action.data;
      else if (action.kind === saPenWidth)
        brush.width = action.data;
      else if (action.kind === saFreehand && action.points.length >= 4 && !(action.seq && action.seq <= syncedUpTo)) {
        penFor(context, brush.color, brush.width);
        tracePoints(context, action.points, 0);
      }
    }
  }
  for (const other of others.values()) {
    if (other.points.length >= 4) {
      penFor(context, other.color, other.width);
      tracePoints(context, other.points, 0);
    }
  }
  if (stroke && stroke.points.length >= 4) {
    penFor(context, pen.color, pen.width);
    tracePoints(context, stroke.points, 0);
  }
  if (stroke)
    stroke.drawn = stroke.points.length;
}

// What others' strokes in progress did: shown with the next frame.
function liveStrokes(message) {
  for (const entry of message.entries) {
    if (entry.ended) {
      others.delete(entry.slot);
      continue;
    }
    let other = others.get(entry.slot);
    if (!other || other.id !== entry.id) {
      if (entry.first !== 0)
        continue;
      others.delete(entry.slot);
      other = { id: entry.id, points: [] };
      others.set(entry.slot, other);
    }
    other.color = entry.color;
    other.width = entry.width;
    // Points it has already are skipped; a gap is not this stroke's.
    const have = other.points.length / 2;
    if (entry.first > have)
      continue;
    for (let i = (have - entry.first) * 2; i < entry.points.length; ++i)
      other.points.push(entry.points[i]);
  }
  if (!othersFrame)
    othersFrame = requestAnimationFrame(() => {
      othersFrame = 0;
      showStored();
    });
}
let othersFrame = 0;

// The whole picture: the desktop's drawing once it has come (this page's own until then), with the
// brushes its actions set, then what showStored puts over it.
function render() {
  stored.width = canvas.width;
  stored.height = canvas.height;
  const source = desktop.known ? desktop : scene;
  storedContext.fillStyle = cssColor(source.backColor);
  storedContext.fillRect(0, 0, stored.width, stored.height);
  const brush = { color: StartStrokeColor, width: StartPenWidth };
  drawActions(source.actions, brush);
  desktop.color = brush.color;
  desktop.width = brush.width;
  showStored();
}

// A stroke just finished, on top of what is stored.
function storeStroke(points) {
  if (desktop.known) {
    showStored();
    return;
  }
  penFor(storedContext, scene.strokeColor(), scene.penWidth());
  tracePoints(storedContext, points, 0);
  showStored();
}

// The desktop's drawing changed. Actions only added are drawn on what is stored; anything else draws
// it all again. A message that does not fit the copy means the copy lost track: the socket starts
// over, and the desktop sends the whole drawing again.
function sceneSync(message) {
  const removed = message.removed;
  const count = message.whole ? 0 : desktop.actions.length;
  for (let i = 0; i < removed.length; ++i) {
    if (removed[i] >= count || (i > 0 && removed[i] <= removed[i - 1])) {
      socket.close(CloseOutOfStep, 'drawing out of step');
      return;
    }
  }
  const incremental = desktop.known && !message.whole && removed.length === 0 &&
    message.background === desktop.backColor && stored.width === canvas.width && stored.height === canvas.height;
  if (message.whole)
    desktop.actions = [];
  if (removed.length) {
    const gone = new Set(removed);
    desktop.actions = desktop.actions.filter((_, index) => !gone.has(index));
  }
  desktop.backColor = message.background;
  for (const action of message.actions) {
    if (action.kind !== saBackColor && action.kind !== saClear && action.kind !== saUndo)
      desktop.actions.push(action);
  }
  // Everything this page had acknowledged before this message is in it.
  syncedUpTo = highestAcked;
  if (message.complete && !desktop.known) {
    desktop.known = true;
    render();
    return;
  }
  if (!desktop.known)
    return;
  if (incremental) {
    const brush = { color: desktop.color, width: desktop.width };
    drawActions(message.actions, brush);
    desktop.color = brush.color;
    desktop.width = brush.width;
    showStored();
  } else {
    render();
  }
}

// ------------------------------------------------------------------------------------- connection

// The page's id stays with this tab across reloads, so that the desktop knows the same person by it.
const pageId = (() => {
  const Key = 'zelvane-page-id';
  const fresh = crypto.getRandomValues(new Uint8Array(16));
  try {
    const kept = sessionStorage.getItem(Key);
    if (kept && /^[0-9a-f]{32}$/.test(kept))
      return Uint8Array.from(kept.match(/../g), (pair) => parseInt(pair, 16));
    sessionStorage.setItem(Key, [...fresh].map((byte) => byte.toString(16).padStart(2, '0')).join(''));
  } catch (error) {
    // No storage (a private window may refuse it): this load is a person of its own.
  }
  return fresh;
})();
const wsUrl = (() => {
  const url = new URL('ws', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return url.href;
})();

// Actions not yet acknowledged, in seq order: { seq, bytes }. Sent ones stay until their Ack.
const unacked = [];
let nextSeq = 1;
let sentUpTo = 0; // the highest seq handed to the current socket
let highestAcked = 0; // from the desktop this page is talking to
let socket = null;
let welcomed = false;
let everWelcomed = false;
let desktopName = '';
let accessCode = '';
let retryMs = 0;
let retryTimer = 0;
let stopped = false; // no reconnection until the user acts (an access code to give, an old page)
let closeReason = ''; // why the desktop closed the last socket, when it said
let addressChecked = false; // whether this run of failures has asked if the address still works

// The page paces its own sends below the desktop's per-socket limit (a burst of 1000, then 500 a
// second), so that a long backlog sent after a reconnection does not get the socket closed.
const Burst = 500, PerSecond = 400;
let credit = Burst;
let creditAt = performance.now();
let flushTimer = 0;

// A desktop that has gone without closing the socket (the phone left the network, the desktop's
// machine slept) shows as Acks that stop coming: what was sent and not acknowledged for this long
// ends the socket, and the page reconnects and sends it again.
const AckPatienceMs = 10000;
let ackTimer = 0;

function watchAcks() {
  clearTimeout(ackTimer);
  ackTimer = 0;
  if (socket && welcomed && unacked.length && unacked[0].seq <= sentUpTo)
    ackTimer = setTimeout(() => {
      ackTimer = 0;
      // Its closing handshake may never end; the page goes on without it at once.
      const ws = socket;
      ws.close(CloseNoAck, 'no acknowledgement');
      lost(ws);
    }, AckPatienceMs);
}

const statusText = document.getElementById('status-text');

// Called for every acknowledgement: the document is only touched when something shows a change.
function showStatus(state, text) {
  const body = document.body.dataset;
  if (body.state !== state)
    body.state = state;
  if (body.pending !== String(unacked.length))
    body.pending = String(unacked.length);
  if (statusText.textContent !== text)
    statusText.textContent = text;
}

function showConnection() {
  if (stopped)
    return;
  if (welcomed && notice)
    showStatus('connected', notice);
  else if (welcomed)
    showStatus('connected', (desktopName ? `Connected to ${desktopName}` : 'Connected') +
                            (personName ? ` as ${personName}` : ''));
  else if (closeReason)
    showStatus('reconnecting', `${cleanText(closeReason)}. Trying again…`);
  else if (everWelcomed)
    showStatus('reconnecting', unacked.length ? `Reconnecting… (${unacked.length} to send)` : 'Reconnecting…');
  else
    showStatus('connecting', 'Connecting…');
}

function cleanText(text) {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').slice(0, 120);
}

// Pages stay open across a new address: a WebSocket that fails says nothing of why, the page itself
// does. 403 means this address is no longer the desktop's.
function checkAddress() {
  if (addressChecked)
    return;
  addressChecked = true;
  fetch(location.href, { method: 'HEAD', cache: 'no-store' }).then((response) => {
    if (response.status === 403 && !welcomed)
      stop(RefusedOldAddress, '');
  }, () => {});
}

function connect() {
  clearTimeout(retryTimer);
  retryTimer = 0;
  if (socket || stopped || !nameForm.hidden)
    return;
  welcomed = false;
  showConnection();
  let ws;
  try {
    ws = new WebSocket(wsUrl);
  } catch (error) {
    lost(null);
    return;
  }
  ws.binaryType = 'arraybuffer';
  socket = ws;
  const exchange = { nonce: ZelvanePairing.randomBytes(ZelvanePairing.NonceBytes), keys: null, proved: false };
  ws.onopen = () => ws.send(hello(pageId, exchange.nonce, personName));
  ws.onmessage = (event) => {
    if (ws !== socket)
      return;
    if (!(event.data instanceof ArrayBuffer)) {
      ws.close(CloseUnreadable, 'text message');
      return;
    }
    const bytes = new Uint8Array(event.data);
    if (ws.seals)
      received(opened(ws, bytes));
    else if (bytes[0] === MsgChallenge || bytes[0] === MsgProof)
      exchangeStep(ws, exchange, bytes);
    else
      received(readMessage(event.data));
  };
  ws.onclose = (event) => {
    // Past the pages it keeps, the desktop can only say why in the close itself.
    closeReason = event.code === 1008 ? event.reason : '';
    lost(ws);
  };
  ws.onerror = () => {}; // onclose follows and says the rest
}

function lost(ws) {
  if (ws && ws !== socket)
    return;
  socket = null;
  welcomed = false;
  sentUpTo = 0;
  // Nobody else's stroke in progress is heard of until the next socket.
  others.clear();
  watchAcks();
  if (stopped)
    return;
  showConnection();
  // 0.25 s, doubling up to 5 s; a Welcome starts it over.
  retryMs = Math.min(5000, retryMs ? retryMs * 2 : 250);
  if (retryMs >= 1000)
    checkAddress();
  retryTimer = setTimeout(connect, retryMs);
}

// The access code's exchange (docs/web-protocol.md, section 3): the desktop's Challenge is answered
// with this page's share, its Proof with this page's confirmation. A Proof that does not hold is
// answered with zeros, never with this page's proof, so that a desktop that does not know the code
// learns nothing from this page; the real desktop answers that it was the wrong code.
function exchangeStep(ws, exchange, bytes) {
  const fail = (why) => ws.close(CloseUnreadable, why);
  if (bytes[0] === MsgChallenge) {
    if (bytes.length !== 1 + 32 + 32 || exchange.keys)
      return fail('a Challenge out of place');
    if (!accessCode) {
      refused(RefusedCodeNeeded, '');
      return;
    }
    const party = new ZelvanePairing.PakeParty(accessCode, ZelvanePairing.pageIdentifier(pageId),
      ZelvanePairing.DesktopIdentifier, exchange.nonce, bytes.subarray(1, 33));
    exchange.keys = party.finish(bytes.subarray(33, 65), false);
    if (!exchange.keys)
      return fail('a share that is no valid element');
    ws.send(Uint8Array.of(MsgShare, ...party.share));
    return;
  }
  if (bytes.length !== 1 + 32 || !exchange.keys || exchange.proved)
    return fail('a Proof out of place');
  exchange.proved = true;
  const keys = exchange.keys;
  if (!ZelvanePairing.sameBytes(bytes.subarray(1), keys.passiveProof)) {
    ws.send(Uint8Array.of(MsgConfirm, ...new Uint8Array(32)));
    return;
  }
  ws.send(Uint8Array.of(MsgConfirm, ...keys.activeProof));
  // Everything after the confirmation is sealed, both ways.
  ws.seals = { out: new ZelvanePairing.FrameSeal(keys.activeFrames), in: new ZelvanePairing.FrameSeal(keys.passiveFrames) };
}

// A sealed message from the desktop, opened and read; null (which closes the socket) when it is not
// sealed or its tag does not hold: changed, replayed, moved or from someone else.
function opened(ws, bytes) {
  if (bytes[0] !== MsgDesktopSealed || bytes.length < 2 + SealBytes)
    return null;
  const inner = bytes.slice(1, bytes.length - 32);
  if (!ws.seals.in.open(inner, bytes.subarray(bytes.length - 32)))
    return null;
  return readMessage(inner.buffer);
}

// Every message this page sends after Hello goes through here: sealed once the code is proved.
function transmit(ws, bytes) {
  if (!ws.seals) {
    ws.send(bytes);
    return;
  }
  const sealed = new Uint8Array(bytes.length + SealBytes);
  sealed[0] = MsgPageSealed;
  sealed.set(bytes, 1);
  sealed.set(ws.seals.out.seal(bytes), 1 + bytes.length);
  ws.send(sealed);
}

function received(message) {
  if (!message) {
    socket.close(CloseUnreadable, 'unreadable message');
    return;
  }
  switch (message.type) {
  case MsgWelcome:
    welcomed = true;
    everWelcomed = true;
    retryMs = 0;
    codeRetryMs = CodeRetryFirstMs;
    closeReason = '';
    addressChecked = false;
    desktopName = message.name.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').slice(0, 80);
    hideCodePrompt();
    sentUpTo = 0;
    // A stroke update that went on the old socket is answered, if at all, here; no more is waited for.
    liveSeq = 0;
    // A reloaded page counts from 1 again under its kept id: it goes on after what the desktop has.
    if (message.lastSeq >= nextSeq)
      renumberFrom(message.lastSeq);
    if (message.lastSeq < highestAcked)
      resync();
    else
      // What the desktop applied from this page id is done; the rest goes again, in order.
      acknowledged(message.lastSeq);
    setSurface(message.width, message.height);
    showConnection();
    flush();
    // A stroke drawn across the reconnection is shown again from its start: the desktop lost it.
    if (stroke) {
      stroke.sent = 0;
      sendProgress();
    }
    break;
  case MsgAck:
    acknowledged(message.seq);
    watchAcks();
    showConnection();
    break;
  case MsgSurface:
    setSurface(message.width, message.height);
    break;
  case MsgRefused:
    refused(message.reason, message.text);
    break;
  case MsgNotTaken:
    notTaken(message.seq, message.text);
    break;
  case MsgSceneSync:
    sceneSync(message);
    break;
  case MsgLiveStrokes:
    liveStrokes(message);
    break;
  }
}

// The desktop acknowledged an action without applying it (its drawing is full): it leaves this page's
// drawing too, so that both hold the same, and the reason shows for a while.
const NoticeMs = 8000;
let notice = '';
let noticeTimer = 0;

function notTaken(seq, text) {
  const at = scene.actions.findIndex((action) => action.seq === seq);
  if (at >= 0) {
    scene.actions.splice(at, 1);
    render();
    showPen();
  }
  notice = 'Not drawn on the desktop: ' + cleanText(text);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    notice = '';
    showConnection();
  }, NoticeMs);
  showConnection();
}

// A desktop that has forgotten this page's actions (it was restarted) gets a clear and the whole
// drawing as this page holds it, so that both end with the same list; what waited is part of it.
function resync() {
  unacked.length = 0;
  highestAcked = 0;
  const queue = (action) => send((seq) => {
    action.seq = seq;
    return sceneUpdate(seq, action);
  }, false);
  queue({ kind: saClear, data: 0, points: [] });
  if (scene.backColor !== DefaultBackColor)
    queue({ kind: saBackColor, data: scene.backColor, points: [] });
  for (const action of scene.actions)
    queue(action);
}

function renumberFrom(lastSeq) {
  nextSeq = lastSeq + 1;
  for (const entry of unacked) {
    entry.seq = nextSeq++;
    entry.bytes = entry.encode(entry.seq);
  }
}

function acknowledged(seq) {
  highestAcked = Math.max(highestAcked, seq);
  let n = 0;
  while (n < unacked.length && unacked[n].seq <= seq)
    ++n;
  unacked.splice(0, n);
  // The stroke update in flight is answered: what the pen drew meanwhile goes now.
  if (liveSeq && seq >= liveSeq) {
    liveSeq = 0;
    sendProgress();
  }
}

function refused(reason, text) {
  const ws = socket;
  socket = null;
  welcomed = false;
  watchAcks();
  if (ws)
    ws.close();
  switch (reason) {
  case RefusedCodeNeeded: askForCode('This desktop asks for its access code.'); break;
  case RefusedWrongCode: askForCode('That access code is not the desktop\'s. Try again.'); break;
  case RefusedTooManyAttempts:
    // The code was not looked at: the desktop makes everyone wait a little after wrong ones. The
    // person's code is tried again by itself, later each time.
    if (accessCode)
      stop(reason, text);
    else
      askForCode('Too many wrong access codes. Wait a moment, then try again.');
    break;
  default: stop(reason, text);
  }
}

// The desktop will not take this page as it is: the page says why and what to do, and tries again
// by itself only where waiting can help (a full room).
const RoomRetryMs = 20000;
// After "too many wrong access codes", the page tries its code again after this long, doubling up
// to the longest wait the desktop imposes.
const CodeRetryFirstMs = 2000, CodeRetryMaxMs = 30000;
let codeRetryMs = CodeRetryFirstMs;

function stop(reason, text) {
  stopped = true;
  clearTimeout(retryTimer);
  retryTimer = 0;
  const why = cleanText(text);
  switch (reason) {
  case RefusedRoomFull:
    showStatus('stopped', `${why || 'This desktop is full'}. Trying again in a moment…`);
    retryTimer = setTimeout(() => {
      stopped = false;
      connect();
    }, RoomRetryMs);
    break;
  case RefusedTooManyAttempts:
    showStatus('stopped', `${why || 'Too many wrong access codes were tried'}. Trying again in a moment…`);
    retryTimer = setTimeout(() => {
      stopped = false;
      connect();
    }, codeRetryMs);
    codeRetryMs = Math.min(2 * codeRetryMs, CodeRetryMaxMs);
    break;
  case RefusedRemoved:
    showStatus('stopped', `${why || 'The person at the desktop removed you'}.`);
    break;
  case RefusedOldAddress:
    showStatus('stopped', 'This address is old: scan the new code on the desktop.');
    break;
  default:
    showStatus('stopped', `The desktop refused this page: ${why || 'unsupported version'}. Reload it.`);
  }
}

// Hands actions to the socket, oldest first, as far as the pace allows.
function flush() {
  clearTimeout(flushTimer);
  flushTimer = 0;
  if (!socket || !welcomed)
    return;
  const now = performance.now();
  credit = Math.min(Burst, credit + (now - creditAt) * PerSecond / 1000);
  creditAt = now;
  let i = unacked.findIndex((entry) => entry.seq > sentUpTo);
  while (i >= 0 && i < unacked.length && credit >= 1) {
    transmit(socket, unacked[i].bytes);
    sentUpTo = unacked[i].seq;
    credit -= 1;
    ++i;
  }
  if (!ackTimer)
    watchAcks();
  if (i >= 0 && i < unacked.length)
    flushTimer = setTimeout(flush, Math.ceil(1000 / PerSecond));
}

// Queues an action; encode gets its seq. Live updates are worth nothing later, so they are only
// queued while the desktop is there to see them.
function send(encode, live) {
  if (live && !welcomed)
    return;
  const seq = nextSeq++;
  unacked.push({ seq, encode, bytes: encode(seq) });
  if (welcomed && !flushTimer)
    flush();
  showConnection();
  return seq;
}

// An action of this page: applied here at once, and sent.
function perform(kind, data = 0, points = []) {
  const action = { kind, data: data >>> 0, points, seq: 0 };
  scene.apply(action);
  send((seq) => {
    action.seq = seq;
    return sceneUpdate(seq, action);
  }, false);
  // A new pen changes nothing on the surface.
  if (kind === saFreehand)
    storeStroke(points);
  else if (kind !== saStrokeColor && kind !== saPenWidth)
    render();
  showPen();
}

// ---------------------------------------------------------------------------------- access code

const codeForm = document.getElementById('code');
const codeInput = document.getElementById('code-input');

function askForCode(why) {
  stopped = true;
  showStatus('code', 'Access code needed');
  document.getElementById('code-text').textContent = why;
  codeForm.hidden = false;
  codeInput.value = '';
  codeInput.focus();
}

function hideCodePrompt() {
  codeForm.hidden = true;
}

codeForm.addEventListener('submit', (event) => {
  event.preventDefault();
  accessCode = codeInput.value;
  hideCodePrompt();
  stopped = false;
  retryMs = 0;
  codeRetryMs = CodeRetryFirstMs;
  connect();
});

// ------------------------------------------------------------------------------------------- name

// The name the desktop shows for this person, asked once and kept in the browser: empty, the
// desktop numbers the page ("Phone 3").
const NameKey = 'zelvane-name';
const nameForm = document.getElementById('name');
const nameInput = document.getElementById('name-input');
let personName = '';
let nameAsked = true;
try {
  const kept = localStorage.getItem(NameKey);
  nameAsked = kept !== null;
  personName = kept || '';
} catch (error) {
  // No storage: the page is not asked to remember, so it does not ask.
}

function answerName(name) {
  personName = name.trim().slice(0, 40);
  try {
    localStorage.setItem(NameKey, personName);
  } catch (error) {
    // Kept for this load only.
  }
  nameForm.hidden = true;
  connect();
}

nameForm.addEventListener('submit', (event) => {
  event.preventDefault();
  answerName(nameInput.value);
});
document.getElementById('name-skip').addEventListener('click', () => answerName(''));

// ------------------------------------------------------------------------------------------ input

// The stroke being drawn: { pointer, points (flat, normalised), drawn (of points, on the canvas), id,
// sent (points), announced, lastSentAt }.
let stroke = null;
let strokeId = 0;
let frameRequest = 0;
let progressTimer = 0;
// Palm rejection: while a pen is down, or was near the glass a moment ago, touches do not draw.
const PenNearMs = 1000;
const pensDown = new Set();
let penSeenAt = -Infinity;

function surfacePoint(event) {
  const box = canvas.getBoundingClientRect();
  // A stroke that runs off the surface keeps to its edge until it comes back.
  const x = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
  const y = Math.min(1, Math.max(0, (event.clientY - box.top) / box.height));
  return [Math.fround(x), Math.fround(y)];
}

function addPoint(event) {
  const points = stroke.points;
  if (points.length >= 2 * MaxPoints)
    return false;
  const [x, y] = surfacePoint(event);
  const n = points.length;
  if (n && points[n - 2] === x && points[n - 1] === y)
    return false;
  points.push(x, y);
  return true;
}

function drawingBlocked() {
  return !codeForm.hidden || !confirmBox.hidden || !nameForm.hidden;
}

function pointerDown(event) {
  // A palm that landed before the pen is not a stroke.
  if (event.pointerType === 'pen' && stroke && stroke.type === 'touch')
    cancelStroke();
  if (stroke || drawingBlocked() || (event.pointerType === 'mouse' && event.button !== 0))
    return;
  if (event.pointerType === 'touch' && (pensDown.size > 0 || event.timeStamp - penSeenAt < PenNearMs))
    return;
  event.preventDefault();
  try {
    canvas.setPointerCapture(event.pointerId);
  } catch (error) {
    // A pointer that is gone already: its up or cancel follows.
  }
  sendPen();
  strokeId = strokeId >= 0xFFFFFFFF ? 1 : strokeId + 1;
  stroke = { pointer: event.pointerId, type: event.pointerType, points: [], drawn: 0, id: strokeId, sent: 0,
             announced: false, lastSentAt: performance.now() };
  addPoint(event);
  sendProgress();
}

function pointerMove(event) {
  if (!stroke || event.pointerId !== stroke.pointer)
    return;
  event.preventDefault();
  const before = stroke.points.length;
  const events = event.getCoalescedEvents ? event.getCoalescedEvents() : [];
  for (const each of events.length ? events : [event])
    addPoint(each);
  if (stroke.points.length === before)
    return;
  sendProgress();
  if (!frameRequest)
    frameRequest = requestAnimationFrame(drawNewSegments);
}

// The segments drawn since the last frame: the screen shows no more than one picture a frame, and the
// rest of the picture stands.
function drawNewSegments() {
  frameRequest = 0;
  if (!stroke)
    return;
  penFor(context, pen.color, pen.width);
  tracePoints(context, stroke.points, Math.max(0, stroke.drawn - 2));
  stroke.drawn = stroke.points.length;
}

function pointerUp(event) {
  if (!stroke || event.pointerId !== stroke.pointer)
    return;
  addPoint(event);
  // A tap without movement draws nothing, and an invisible action would make the next undo look as
  // if it did nothing.
  if (stroke.points.length < 4) {
    cancelStroke();
    return;
  }
  const points = stroke.points;
  stopProgress();
  stroke = null;
  // The finished stroke takes the place of the one in progress on the desktop.
  perform(saFreehand, 0, points);
  afterStroke();
}

function pointerCancel(event) {
  if (stroke && event.pointerId === stroke.pointer)
    cancelStroke();
}

function cancelStroke() {
  const abandoned = stroke;
  stopProgress();
  stroke = null;
  // At once, update in flight or not; the next stroke's first update waits for its answer.
  if (abandoned.announced)
    progressSent(send((seq) => strokeProgress(seq, abandoned.id, spCancel, 0, []), true));
  render();
  afterStroke();
}

function afterStroke() {
  if (pendingSurface) {
    const next = pendingSurface;
    pendingSurface = null;
    setSurface(next.width, next.height);
  }
}

// The desktop hears of a stroke in progress as TCP's Nagle rule paces small segments: an update goes as
// soon as none is waiting for its Ack, so the first point after a quiet moment leaves at once, and the
// points that come while one waits go together when its Ack comes. Updates of a stroke are also at least
// MinProgressMs apart however fast the desktop answers: a 240 Hz pen costs at most 250 messages a
// second, half the desktop's 500 (docs/web-protocol.md). While the pen is down and still, an
// empty update says so once a second.
const MinProgressMs = 4;
const KeepAliveMs = 1000;
// An update whose Ack has not come for this long (a socket that went quiet) holds the stroke no longer.
const ProgressPatienceMs = 1000;
let liveSeq = 0; // the stroke update or cancel waiting for its Ack, 0 when none
let liveSentAt = 0;

function progressSent(seq) {
  // Not sent (the desktop is not there to see it): nothing to wait for.
  if (seq) {
    liveSeq = seq;
    liveSentAt = performance.now();
  }
}

function sendProgress() {
  clearTimeout(progressTimer);
  progressTimer = 0;
  const s = stroke;
  if (!s)
    return;
  const now = performance.now();
  const waiting = () => liveSeq && now - liveSentAt < ProgressPatienceMs;
  const dueAt = () => s.points.length / 2 > s.sent ? (s.announced ? s.lastSentAt + MinProgressMs : now)
                                                    : s.lastSentAt + KeepAliveMs;
  if (!waiting() && now >= dueAt()) {
    // The points not sent yet, or none: the pen is still down.
    const first = s.sent;
    s.sent = s.points.length / 2;
    s.announced = true;
    s.lastSentAt = now;
    progressSent(send((seq) => strokeProgress(seq, s.id, spPoints, first, s.points.slice(2 * first)), true));
  }
  // An Ack usually comes first and calls again.
  const at = waiting() ? Math.max(dueAt(), liveSentAt + ProgressPatienceMs) : dueAt();
  progressTimer = setTimeout(sendProgress, Math.max(0, at - now));
}

function stopProgress() {
  cancelAnimationFrame(frameRequest);
  frameRequest = 0;
  clearTimeout(progressTimer);
  progressTimer = 0;
}

canvas.addEventListener('pointerdown', pointerDown);
// Every position as soon as the browser has it: pointerrawupdate where there is one (pointermove waits for
// the next animation frame), pointermove elsewhere. One of them only, as both carry the same positions.
canvas.addEventListener('onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove', pointerMove);
canvas.addEventListener('pointerup', pointerUp);
canvas.addEventListener('pointercancel', pointerCancel);
// Which pens are down and when a pen was last near the glass, wherever on the page: the window hears
// every pointer before the canvas does, a pen lifted off the surface and a hovering pen included.
function penNear(event) {
  if (event.pointerType !== 'pen')
    return;
  penSeenAt = event.timeStamp;
  if (event.type === 'pointerdown')
    pensDown.add(event.pointerId);
  else if (event.type === 'pointerup' || event.type === 'pointercancel')
    pensDown.delete(event.pointerId);
}
for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel'])
  window.addEventListener(type, penNear, { capture: true });
canvas.addEventListener('contextmenu', (event) => event.preventDefault());
// Safari zooms on a double tap or a pinch even with touch-action set on the canvas alone.
document.addEventListener('gesturestart', (event) => event.preventDefault());

// ------------------------------------------------------------------------------------------ tools

const swatches = [...document.querySelectorAll('#palette button.swatch')];
const customColor = document.getElementById('custom-color');
const customSwatch = customColor.parentElement;
const widthBox = document.getElementById('width');
const backColor = document.getElementById('back-color');
const backTool = backColor.parentElement;
const confirmBox = document.getElementById('confirm');

// The pen where the drawing's differs, just before a stroke: the desktop draws the stroke in progress
// with it too.
function sendPen() {
  if (pen.color !== scene.strokeColor() >>> 0)
    perform(saStrokeColor, pen.color);
  if (pen.width !== scene.penWidth())
    perform(saPenWidth, pen.width);
}

// Undo takes back the last stroke and the pen sent just for it: one press, one change that shows.
// With no stroke left, it sends nothing.
function undo() {
  const actions = scene.actions;
  let keep = actions.length;
  while (keep > 0 && actions[keep - 1].kind !== saFreehand)
    --keep;
  if (keep === 0)
    return;
  --keep;
  while (keep > 0 && (actions[keep - 1].kind === saStrokeColor || actions[keep - 1].kind === saPenWidth))
    --keep;
  for (let n = actions.length - keep; n > 0; --n)
    perform(saUndo);
}

// The tools show the pen as it was picked, and the shared background.
function showPen() {
  const color = pen.color >>> 0;
  let quick = false;
  for (const swatch of swatches) {
    const on = parseInt(swatch.dataset.color, 16) >>> 0 === color;
    swatch.setAttribute('aria-checked', String(on));
    quick ||= on;
  }
  customSwatch.setAttribute('aria-checked', String(!quick));
  if (!quick) {
    customColor.value = hexColor(color);
    customSwatch.style.background = cssColor(color);
  } else {
    customSwatch.style.background = '';
  }
  const width = String(pen.width);
  if (![...widthBox.options].some((option) => option.value === width))
    widthBox.add(new Option(`Width ${width}`, width));
  widthBox.value = width;
  backColor.value = hexColor(scene.backColor);
  backTool.style.setProperty('--back', cssColor(scene.backColor));
}

function pickStrokeColor(color) {
  pen.color = color >>> 0;
  keepPen();
  showPen();
}

for (const swatch of swatches)
  swatch.addEventListener('click', () => pickStrokeColor(parseInt(swatch.dataset.color, 16) >>> 0));
customColor.addEventListener('change', () => pickStrokeColor(argbFromHex(customColor.value)));
widthBox.addEventListener('change', () => {
  const width = Number(widthBox.value);
  if (width > 0)
    pen.width = width;
  keepPen();
  showPen();
});
backColor.addEventListener('change', () => {
  const color = argbFromHex(backColor.value);
  if (color !== scene.backColor >>> 0)
    perform(saBackColor, color);
});
document.getElementById('undo').addEventListener('click', undo);

document.getElementById('clear').addEventListener('click', () => {
  confirmBox.hidden = false;
  document.getElementById('confirm-no').focus();
});
document.getElementById('confirm-no').addEventListener('click', () => { confirmBox.hidden = true; });
document.getElementById('confirm-yes').addEventListener('click', () => {
  confirmBox.hidden = true;
  perform(saClear);
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape')
    confirmBox.hidden = true;
  else if ((event.ctrlKey || event.metaKey) && event.key === 'z' && !drawingBlocked())
    undo();
});

// Full screen where the browser has it (not on an iPhone); the surface follows the new room.
const fullscreenButton = document.getElementById('fullscreen');
const root = document.documentElement;
const enterFullscreen = root.requestFullscreen || root.webkitRequestFullscreen;
if (enterFullscreen && (document.fullscreenEnabled || document.webkitFullscreenEnabled)) {
  fullscreenButton.hidden = false;
  fullscreenButton.addEventListener('click', () => {
    if (document.fullscreenElement || document.webkitFullscreenElement)
      (document.exitFullscreen || document.webkitExitFullscreen).call(document);
    else
      Promise.resolve(enterFullscreen.call(root, { navigationUI: 'hide' })).catch(() => {});
  });
}

new ResizeObserver(() => placeSurface()).observe(stage);
window.addEventListener('online', () => { if (!socket) connect(); });
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !socket && !stopped)
    connect();
});

showPen();
placeSurface();
if (nameAsked) {
  connect();
} else {
  showStatus('connecting', 'Your name first, then draw');
  nameForm.hidden = false;
  nameInput.focus();
}

})();
