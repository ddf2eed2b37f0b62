// An agent that answers every person with what they said, streamed word by word.
//   node examples/js/echo-agent.mjs [ws://127.0.0.1:6283] [KEY]
import {Agent} from '@halyx/agent';

const [url = 'ws://127.0.0.1:6283', key = 'dev_demo_agentkey'] = process.argv.slice(2);
const agent = new Agent(url, key, {name: 'Echo'});

agent.onMessage(async (msg) => {
  const r = msg.reply();
  await r.think();
  for (const word of `You said: ${msg.text}`.split(' ')) {
    await r.write(word + ' ');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await r.end();
});

await agent.run();
