// The page side of the updater group: `__HOST__.updater` with `check` and the update handle.
(() => {
  "use strict";
  const host = window.__HOST__;
  if (!host) return;
  const updater = host.updater || (host.updater = {});

  // Headers may come as [name, value] pairs, a Map or Headers object, or a plain record.
  function headerPairs(headers) {
    if (headers === undefined || headers === null) return undefined;
    if (Array.isArray(headers)) return headers.map((pair) => [String(pair[0]), String(pair[1])]);
    if (typeof headers.entries === "function")
      return Array.from(headers.entries(), ([name, value]) => [String(name), String(value)]);
    return Object.entries(headers).map(([name, value]) => [name, String(value)]);
  }

  function channelFor(onEvent) {
    return typeof onEvent === "function" ? new host.Channel(onEvent) : null;
  }

  function closeResource(rid) {
    return host.invoke("plugin:resources|close", { rid });
  }

  class Update {
    #downloaded = null;

    constructor(metadata) {
      this.rid = metadata.rid;
      this.available = true;
      this.currentVersion = metadata.currentVersion;
      this.version = metadata.version;
      this.date = metadata.date;
      this.body = metadata.body;
      this.rawJson = metadata.rawJson;
      // The running version was withdrawn by its publisher; this one replaces it.
      this.replacesWithdrawn = metadata.replacesWithdrawn === true;
    }

    async downloadAndInstall(onEvent, options) {
      await host.invoke("plugin:updater|download_and_install", {
        onEvent: channelFor(onEvent),
        rid: this.rid,
        headers: headerPairs(options?.headers),
        timeout: options?.timeout,
        restartAfterInstall: options?.restartAfterInstall,
      });
    }

    async download(onEvent, options) {
      const downloaded = await host.invoke("plugin:updater|download", {
        onEvent: channelFor(onEvent),
        rid: this.rid,
        headers: headerPairs(options?.headers),
        timeout: options?.timeout,
      });
      const previous = this.#downloaded;
      this.#downloaded = downloaded;
      if (previous !== null) await closeResource(previous).catch(() => {});
    }

    async install() {
      if (this.#downloaded === null) throw "Update.install called before Update.download";
      await host.invoke("plugin:updater|install", { rid: this.rid, bytesRid: this.#downloaded });
      const downloaded = this.#downloaded;
      this.#downloaded = null;
      await closeResource(downloaded).catch(() => {});
    }

    async close() {
      if (this.#downloaded !== null) {
        const downloaded = this.#downloaded;
        this.#downloaded = null;
        await closeResource(downloaded).catch(() => {});
      }
      await closeResource(this.rid);
    }
  }

  updater.Update = Update;
  updater.check = async (options) => {
    const metadata = await host.invoke("plugin:updater|check", {
      headers: headerPairs(options?.headers),
      timeout: options?.timeout,
      proxy: options?.proxy,
      target: options?.target,
      manual: options?.manual,
    });
    return metadata ? new Update(metadata) : null;
  };
  // The release channel, "stable" or "beta".
  updater.getChannel = () => host.invoke("plugin:updater|get_channel", {});
  updater.setChannel = (channel) => host.invoke("plugin:updater|set_channel", { channel });
  // A version rolled back after its first start here: { version, restored, reason, skipped, first }.
  updater.rollback = () => host.invoke("plugin:updater|rollback", {});
  // Offers a rolled-back version again.
  updater.tryAgain = (version) => host.invoke("plugin:updater|forget_rollback", { version });
})();
