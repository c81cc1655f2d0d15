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

// Work that should not lengthen the frame that draws what it follows: resolves in a task
// after the next frame, or after a quarter of a second when no frame comes (a hidden
// window draws none).
export function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined = undefined;
    const finish = () => {
      if (timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      resolve();
    };
    timer = setTimeout(finish, 250);
    // The frame's own callbacks run before it is drawn; a task they queue, after.
    requestAnimationFrame(() => {
      void nextTask().then(finish);
    });
  });
}
