// Parlora agents in a few lines:
//
//   const agent = new Agent('ws://127.0.0.1:6283', KEY, {name: 'Echo'});
//   agent.onMessage(async (msg) => { const r = msg.reply(); await r.write(msg.text); await r.end(); });
//   await agent.run();
export {Agent, type AgentOptions} from './agent.js';
export {HalyxError, HubError, KeyRefused, ReplyClosed, ReplyTooLarge} from './errors.js';
export type {Turn} from './history.js';
export {Message, type HistoryUpdate, type Hold} from './message.js';
export {Reply} from './reply.js';
export * as wire from './wire.js';
