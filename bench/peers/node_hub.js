// A small chat hub in Node for comparison: the same messages as halyx, parsed as JSON, with
// channels, sessions made for chat messages that name none, acknowledgements and "finished"
// delivered without content; no persistence, no moderation, no logging.
//
//   node node_hub.js <port>
// Clients name themselves in the URL: /ws?kind=human&id=user_1.
'use strict';
const { WebSocketServer } = require('ws');
const crypto = require('crypto');

const port = Number(process.argv[2] || 7100);
const channels = new Map(); // name -> Set of sockets

function withHash(name) { return name.startsWith('#') ? name : '#' + name; }

const server = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', maxPayload: 32768 });
server.on('connection', (ws, req) => {
  const query = new URL(req.url, 'http://localhost').searchParams;
  ws.participant = query.get('id') || crypto.randomUUID();
  ws.kind = query.get('kind') || 'human';
  ws.channels = new Set();
  ws.on('message', (raw) => {
    let msg;
    try { msg = JSON.parse(raw); } catch { ws.close(1003, 'Invalid JSON'); return; }
    if (msg === null) msg = {};
    if (msg.type === 'join' && typeof msg.channel === 'string') {
      const name = withHash(msg.channel);
      if (!channels.has(name)) channels.set(name, new Set());
      channels.get(name).add(ws);
      ws.channels.add(name);
      return;
    }
    if (typeof msg.channel !== 'string' || !msg.payload || typeof msg.payload.type !== 'string') return;
    const channel = withHash(msg.channel);
    if (!ws.channels.has(channel)) return;
    let session = typeof msg.session_id === 'string' ? msg.session_id : '';
    const data = msg.payload.data === undefined ? null : msg.payload.data;
    const envelope = { id: crypto.randomUUID(), channel, session_id: session, from: ws.participant,
      from_username: ws.participant, to: null, unix_millis: Date.now(), payload: { type: msg.payload.type, data } };
    if (msg.payload.type === 'chat' && !session) {
      session = crypto.randomUUID();
      envelope.session_id = session;
      ws.send(JSON.stringify({ message_id: envelope.id, session_id: session, session_title: '', type: 'message_ack' }));
    }
    if (msg.payload.type === 'chat' && data && data.status === 'finished') data.content = '';
    const text = JSON.stringify(envelope);
    for (const member of channels.get(channel)) if (member !== ws) member.send(text);
  });
  ws.on('close', () => {
    for (const name of ws.channels) {
      const members = channels.get(name);
      members.delete(ws);
      if (members.size === 0) channels.delete(name);
    }
  });
});
