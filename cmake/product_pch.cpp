// Carrier of the shared precompiled product header; nothing of its own.
