"use strict";

// Opens a share link's sealed bundle in the recipient's browser. The key is
// the address's fragment, which browsers never send: the server only ever
// hands out ciphertext, and nothing of the key or the opened documents goes
// back to it.
(() => {
    // Associated data of a share's envelope: protocol label, "|", share label.
    // The server fills it in from the labels every other program uses.
    const shareContext = "@SHARE_CONTEXT@";

    const texts = {
        noKey: "In diesem Link fehlt der Schlüssel (der Teil nach „#“). Bitte öffne den vollständigen Link, so wie du ihn bekommen hast.",
        badKey: "Der Schlüssel in diesem Link ist unvollständig oder ungültig. Bitte öffne den vollständigen Link, so wie du ihn bekommen hast.",
        noCrypto: "Dieser Browser kann die Dokumente hier nicht entschlüsseln. Öffne den Link in einem aktuellen Browser über eine sichere Verbindung (HTTPS).",
        gone: "Dieser Link ist abgelaufen oder wurde zurückgezogen.",
        notFound: "Diesen Link gibt es nicht. Bitte prüfe, ob er vollständig ist.",
        offline: "Der Server ist gerade nicht erreichbar. Bitte versuche es später noch einmal.",
        failed: "Der Server konnte die Dokumente gerade nicht ausliefern. Bitte versuche es später noch einmal.",
        authenticationFailed: "Entschlüsselung fehlgeschlagen. Falscher Schlüssel oder manipulierte Daten.",
        unsupportedVersion: "Diese Daten stammen aus einer neueren Kestrovalen-Version.",
        malformed: "Verschlüsselte Daten sind beschädigt.",
        loading: "Dokumente werden geladen …",
        decrypting: "Dokumente werden entschlüsselt …",
        empty: "Dieser Link enthält keine Dokumente.",
        open: "Öffnen",
        download: "Herunterladen",
        unnamed: "Dokument",
    };

    // Types a browser shows by itself and that cannot run script in this
    // page's origin; anything else is offered only as a download.
    const viewable = new Set(["application/pdf", "image/jpeg", "image/png", "image/gif", "image/webp"]);

    const page = {
        root: document.getElementById("share"),
        start: document.getElementById("start"),
        button: document.getElementById("open"),
        progress: document.getElementById("progress"),
        message: document.getElementById("message"),
        result: document.getElementById("result"),
        note: document.getElementById("note"),
        noteText: document.getElementById("note-text"),
        files: document.getElementById("files"),
    };

    // `retry`: the button is offered again, for faults that may pass.
    class ShareError extends Error {
        constructor(text, retry = false) {
            super(text);
            this.retry = retry;
        }
    }

    let key = null;

    function show(element, visible) {
        element.hidden = !visible;
    }

    function setState(state) {
        page.root.dataset.state = state;
    }

    // state: "ready" offers the button again, "unusable" waits for a better
    // key in the address, "failed" is final.
    function fail(text, state) {
        show(page.progress, false);
        page.message.textContent = text;
        show(page.message, true);
        show(page.start, state === "ready");
        page.button.disabled = state !== "ready";
        setState(state);
    }

    const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

    // The 32 key bytes of unpadded Base64URL text, as strict as the
    // application's reader: padded or standard-alphabet text is taken too,
    // filler bits must be zero.
    function decodeKey(fragment) {
        let text;
        try {
            text = decodeURIComponent(fragment);
        } catch {
            return null;
        }
        text = text.trim().replace(/\+/g, "-").replace(/\//g, "_").replace(/=$/, "");
        if (text.length !== 43)
            return null;
        const bytes = new Uint8Array(32);
        let bits = 0;
        let buffer = 0;
        let at = 0;
        for (const c of text) {
            const value = alphabet.indexOf(c);
            if (value < 0)
                return null;
            buffer = (buffer << 6) | value;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes[at++] = (buffer >> bits) & 0xff;
            }
        }
        return (buffer & ((1 << bits) - 1)) === 0 ? bytes : null;
    }

    // Envelope: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
    async function openEnvelope(envelope) {
        if (envelope.length < 29 || envelope[0] !== 1)
            throw new ShareError(texts.unsupportedVersion);
        const cryptoKey = await crypto.subtle.importKey("raw", key, { name: "AES-GCM" }, false, ["decrypt"]);
        try {
            const plain = await crypto.subtle.decrypt(
                {
                    name: "AES-GCM",
                    iv: envelope.subarray(1, 13),
                    additionalData: new TextEncoder().encode(shareContext),
                    tagLength: 128,
                },
                cryptoKey,
                envelope.subarray(13));
            return new Uint8Array(plain);
        } catch {
            throw new ShareError(texts.authenticationFailed);
        }
    }

    // Bundle: header length (4 bytes, big-endian), header JSON, then each
    // file's bytes in the header's order. Nothing half-read is shown.
    function readBundle(plain) {
        const malformed = () => new ShareError(texts.malformed);
        if (plain.length < 4)
            throw malformed();
        const headerSize = new DataView(plain.buffer, plain.byteOffset, plain.byteLength).getUint32(0, false);
        if (plain.length - 4 < headerSize)
            throw malformed();
        let header;
        try {
            header = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(plain.subarray(4, 4 + headerSize)));
        } catch {
            throw malformed();
        }
        if (header === null || typeof header !== "object" || !Array.isArray(header.files))
            throw malformed();
        const note = header.note ?? null;
        if (note !== null && typeof note !== "string")
            throw malformed();
        let offset = 4 + headerSize;
        const files = header.files.map((entry) => {
            if (entry === null || typeof entry !== "object" || typeof entry.name !== "string"
                || typeof entry.type !== "string" || !Number.isSafeInteger(entry.size) || entry.size < 0
                || entry.size > plain.length - offset)
                throw malformed();
            const data = plain.subarray(offset, offset + entry.size);
            offset += entry.size;
            return { name: entry.name, type: entry.type, data };
        });
        return { note, files };
    }

    const decimal = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 1 });
    const whole = new Intl.NumberFormat("de-DE", { maximumFractionDigits: 0 });

    // Decimal units, as the application shows file sizes.
    function formatSize(bytes) {
        if (bytes < 1000)
            return bytes === 1 ? "1 Byte" : `${whole.format(bytes)} Bytes`;
        const units = ["KB", "MB", "GB", "TB"];
        let value = bytes / 1000;
        let unit = 0;
        while (unit < units.length - 1 && Math.round(value * 10) / 10 >= 1000) {
            value /= 1000;
            unit += 1;
        }
        return `${(value < 10 ? decimal : whole).format(value)} ${units[unit]}`;
    }

    function fileRow(file) {
        const viewableType = viewable.has(file.type.toLowerCase());
        const blob = new Blob([file.data], { type: viewableType ? file.type.toLowerCase() : "application/octet-stream" });
        const url = URL.createObjectURL(blob);
        const item = document.createElement("li");
        item.className = "file";
        const name = document.createElement("span");
        name.className = "name";
        name.textContent = file.name || texts.unnamed;
        const size = document.createElement("span");
        size.className = "size";
        size.textContent = formatSize(file.data.length);
        const actions = document.createElement("span");
        actions.className = "actions";
        if (viewableType) {
            const open = document.createElement("a");
            open.className = "open";
            open.href = url;
            open.target = "_blank";
            open.textContent = texts.open;
            actions.append(open);
        }
        const download = document.createElement("a");
        download.className = "download";
        download.href = url;
        download.download = file.name || texts.unnamed;
        download.textContent = texts.download;
        actions.append(download);
        item.append(name, size, actions);
        return item;
    }

    function showBundle(bundle) {
        if (bundle.note) {
            page.noteText.textContent = bundle.note;
            show(page.note, true);
        }
        if (bundle.files.length === 0) {
            const item = document.createElement("li");
            item.className = "empty";
            item.textContent = texts.empty;
            page.files.append(item);
        }
        for (const file of bundle.files)
            page.files.append(fileRow(file));
        show(page.progress, false);
        show(page.start, false);
        show(page.result, true);
        setState("opened");
    }

    async function messageOf(response, fallback) {
        try {
            const body = await response.json();
            if (body && typeof body.message === "string" && body.message)
                return body.message;
        } catch {
            // An answer without our error body: the page's own text.
        }
        return fallback;
    }

    // The one request that counts a view of the link.
    async function download() {
        const address = location.pathname.replace(/\/+$/, "") + "/bundle";
        let response;
        try {
            response = await fetch(address, { cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer" });
        } catch {
            throw new ShareError(texts.offline, true);
        }
        if (response.status === 410)
            throw new ShareError(await messageOf(response, texts.gone));
        if (response.status === 404)
            throw new ShareError(await messageOf(response, texts.notFound));
        if (!response.ok)
            throw new ShareError(texts.failed, true);

        // The length only drives the progress: a proxy may have compressed
        // the answer, and the envelope's tag judges the bytes.
        const total = Number(response.headers.get("Content-Length")) || 0;
        if (!response.body) {
            try {
                return new Uint8Array(await response.arrayBuffer());
            } catch {
                throw new ShareError(texts.offline, true);
            }
        }
        const chunks = [];
        let received = 0;
        try {
            const reader = response.body.getReader();
            for (;;) {
                const { done, value } = await reader.read();
                if (done)
                    break;
                chunks.push(value);
                received += value.length;
                if (total > 0)
                    page.progress.textContent = `${texts.loading} ${Math.min(99, Math.floor((received * 100) / total))} %`;
            }
        } catch {
            throw new ShareError(texts.offline, true);
        }
        const bytes = new Uint8Array(received);
        let offset = 0;
        for (const chunk of chunks) {
            bytes.set(chunk, offset);
            offset += chunk.length;
        }
        return bytes;
    }

    async function openShare() {
        page.button.disabled = true;
        show(page.message, false);
        page.progress.textContent = texts.loading;
        show(page.progress, true);
        setState("busy");
        try {
            const envelope = await download();
            page.progress.textContent = texts.decrypting;
            showBundle(readBundle(await openEnvelope(envelope)));
        } catch (error) {
            const known = error instanceof ShareError;
            fail(known ? error.message : texts.malformed, known && error.retry ? "ready" : "failed");
        }
    }

    // Checked before the button is offered, so that a link that cannot be
    // opened here does not spend a view.
    function prepare() {
        const state = page.root.dataset.state;
        if (state !== "loading" && state !== "ready" && state !== "unusable")
            return;
        show(page.message, false);
        key = null;
        const fragment = location.hash.slice(1);
        if (!window.crypto || !crypto.subtle || !window.isSecureContext)
            fail(texts.noCrypto, "unusable");
        else if (!fragment)
            fail(texts.noKey, "unusable");
        else if (!(key = decodeKey(fragment)))
            fail(texts.badKey, "unusable");
        else {
            show(page.start, true);
            page.button.disabled = false;
            setState("ready");
        }
    }

    page.button.addEventListener("click", openShare);
    // A key pasted into the address bar after the page loaded.
    window.addEventListener("hashchange", prepare);
    prepare();
})();
