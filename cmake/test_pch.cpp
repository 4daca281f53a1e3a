// Carrier of the shared precompiled test header; nothing of its own.
