// The page side of the built-in event group: `__HOST__.event`.
(() => {
  const host = window.__HOST__;
  if (!host) return;
  const invoke = host.invoke;
  const Channel = host.Channel;
  const unlisten = (event, eventId) => invoke("plugin:event|unlisten", { event, eventId });
  const listen = async (event, handler) => {
    const eventId = await invoke("plugin:event|listen", { event, handler: new Channel(handler) });
    return () => unlisten(event, eventId);
  };
  const once = async (event, handler) => {
    let fired = false;
    const eventId = await invoke("plugin:event|listen", {
      event,
      handler: new Channel((message) => {
        if (fired) return;
        fired = true;
        unlisten(event, message.id).catch(() => {});
        handler(message);
      }),
    });
    return () => unlisten(event, eventId);
  };
  host.event = {
    listen,
    once,
    unlisten,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload }),
  };
})();
