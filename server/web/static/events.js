// The service's event stream, kept open: the browser reconnects by itself
// with Last-Event-ID; when the stream is closed for good (a restart, an
// error status) it is opened again after a pause from the last event seen,
// so nothing is lost. Items are keyed by id, so a replayed event is no
// duplicate.

const kinds = ['question', 'answered', 'expired', 'notification'];

export class EventFeed {
  // onEvent(kind, record) for every event; onState('live'|'reconnecting').
  constructor(lastEventId, onEvent, onState) {
    this.lastId = lastEventId || '';
    this.onEvent = onEvent;
    this.onState = onState;
    this.source = null;
    this.delay = 1000;
    this.timer = 0;
    this.stopped = false;
  }

  start() {
    if (this.stopped) return;
    const url = this.lastId ? `/events?lastEventId=${encodeURIComponent(this.lastId)}` : '/events';
    const es = new EventSource(url);
    this.source = es;
    es.onopen = () => {
      this.delay = 1000;
      this.onState('live');
    };
    for (const kind of kinds) {
      es.addEventListener(kind, (e) => {
        if (e.lastEventId) this.lastId = e.lastEventId;
        let record;
        try {
          record = JSON.parse(e.data);
        } catch {
          return;
        }
        this.onEvent(kind, record);
      });
    }
    es.onerror = () => {
      this.onState('reconnecting');
      if (es.readyState === EventSource.CLOSED) {
        es.close();
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.start(), this.delay);
        this.delay = Math.min(this.delay * 2, 30000);
      }
    };
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.source) this.source.close();
  }
}
