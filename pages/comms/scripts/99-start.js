// Last statement of the page script: every section above exists by now.
boot().catch((e) => console.warn('[quorix] sign-in start failed', e && e.message));
