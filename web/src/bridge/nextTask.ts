// Work that follows a large answer of the back end in a task of its own, so that no
// frame waits for all of it: resolves after what the page already has queued. A message
// channel, which fake timers leave alone.
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
