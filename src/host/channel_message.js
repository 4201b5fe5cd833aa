// Hands message $INDEX$ of channel $CHANNEL$ to the page; $MESSAGE$ is the message as ASCII-only
// JSON, which is also a valid script expression whatever text it holds.
window.__HOST_IPC__&&window.__HOST_IPC__.deliver($CHANNEL$,$INDEX$,$MESSAGE$);
