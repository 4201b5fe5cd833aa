// Hands the end mark of channel $CHANNEL$ to the page: $COUNT$ messages were sent.
window.__HOST_IPC__&&window.__HOST_IPC__.end($CHANNEL$,$COUNT$);
