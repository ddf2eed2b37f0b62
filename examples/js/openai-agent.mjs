// An agent that answers from any OpenAI-compatible chat-completion service, streaming the
// model's text as it arrives (plain HTTP streaming with fetch, no vendor SDK).
//   LLM_ENDPOINT=http://127.0.0.1:8080/v1 LLM_API_KEY=... LLM_MODEL=... \
//     node examples/js/openai-agent.mjs [ws://127.0.0.1:6283] [KEY]
import {Agent} from '@halyx/agent';

const [url = 'ws://127.0.0.1:6283', key = 'dev_demo_agentkey'] = process.argv.slice(2);
const endpoint = (process.env.LLM_ENDPOINT ?? 'http://127.0.0.1:8080/v1').replace(/\/+$/, '');
const model = process.env.LLM_MODEL ?? 'gpt-4o-mini';
const apiKey = process.env.LLM_API_KEY ?? '';
const agent = new Agent(url, key, {name: process.env.AGENT_NAME ?? 'Assistant'});

// The model's answer, delta by delta, from the service's server-sent events.
async function* complete(messages, signal) {
  const res = await fetch(`${endpoint}/chat/completions`, {
    method: 'POST', signal,
    headers: {'Content-Type': 'application/json', ...(apiKey ? {Authorization: `Bearer ${apiKey}`} : {})},
    body: JSON.stringify({model, messages, stream: true}),
  });
  if (!res.ok) throw new Error(`the model answered ${res.status}: ${(await res.text()).slice(0, 200)}`);
  const decoder = new TextDecoder();
  let pending = '';
  for await (const chunk of res.body) {
    pending += decoder.decode(chunk, {stream: true});
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (!line.startsWith('data:')) continue;
      const data = line.slice(5).trim();
      if (data === '[DONE]') return;
      for (const choice of JSON.parse(data).choices ?? []) if (choice.delta?.content) yield choice.delta.content;
    }
  }
}

agent.onMessage(async (msg) => {
  const turns = [{role: 'system', content: 'You are a helpful assistant.'}, ...(await msg.history())];
  const r = msg.reply();
  await r.think();
  try {
    for await (const text of complete(turns, msg.signal)) await r.write(text);
  } catch (e) {
    if (msg.signal.aborted) return; // stopped: the SDK has ended the reply
    await r.write(`\n\n(The model is not available: ${e.message})`);
  }
  await r.end();
});

await agent.run();
