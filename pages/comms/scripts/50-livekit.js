// The media service: the pinned LiveKit browser client and the media token.
//
// The library is read from window.LivekitClient whenever it is needed rather than
// captured once, so whatever stands in that slot when a room is made is what the
// page talks to.

// Topics of the reliable data messages carried on the rooms we have joined.
const DATA_TOPIC_NETCHAT = 'netchat';
const DATA_TOPIC_CAMVIEW = 'camview';
const DATA_TOPIC_BOARD = 'board';

function livekit() {
  const lib = typeof window !== 'undefined' ? window.LivekitClient : undefined;
  if (!lib || typeof lib.Room !== 'function') throw new Error('the media library did not load');
  return lib;
}

// One token per join; its publish permissions are the real boundary, the flags
// only decide which buttons are offered.
async function fetchMediaToken(netId, s = session) {
  const answer = await apiFetch(apiPath('/api/livekit/token?room={}', netId), undefined, { session: s });
  if (!answer || typeof answer.token !== 'string' || typeof answer.url !== 'string') {
    throw new Error('the server sent no media token');
  }
  return answer;
}

// The library's own enum values, with the published numbers as a fallback for a
// build that leaves one out.
function disconnectReasons() {
  const r = (window.LivekitClient && window.LivekitClient.DisconnectReason) || {};
  return {
    duplicate: typeof r.DUPLICATE_IDENTITY === 'number' ? r.DUPLICATE_IDENTITY : 2,
    removed: typeof r.PARTICIPANT_REMOVED === 'number' ? r.PARTICIPANT_REMOVED : 4,
    deleted: typeof r.ROOM_DELETED === 'number' ? r.ROOM_DELETED : 5,
  };
}

function trackSource(name) {
  const src = window.LivekitClient && window.LivekitClient.Track && window.LivekitClient.Track.Source;
  const fallback = { Microphone: 'microphone', ScreenShare: 'screen_share' };
  return (src && src[name]) || fallback[name];
}
