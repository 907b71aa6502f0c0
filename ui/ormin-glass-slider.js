// The sliding glass thumb of a tab bar or menu: one thumb per bar that slides to the
// selected item with a liquid stretch, follows a pointer drag and snaps to the nearest
// item, and moves with the arrow keys pressed on its items. Bars are horizontal or vertical, read from where
// their first two items sit. The page controller mounts the bars and acts in onSelect.
// The two mount functions are also top-level bindings of the page, as the controller
// calls them by name.
var OrminGlassSlider = (function () {
  'use strict';

  const OG_STRETCH_OFFSET = 0.42;
  const OG_OVERSHOOT_OFFSET = 0.8;
  const OG_OVERSHOOT_PX = 3;
  const OG_DURATION_MS = 460;
  const OG_DRAG_THRESHOLD_PX = 6;
  const OG_DRAG_SCALE = 1.04;

  function ogItems(bar) {
    return Array.from(bar.children).filter((child) => child.getAttribute('role') === 'tab' || child.classList.contains('og-item'));
  }

  function ogIsVertical(items) {
    if (items.length < 2) return false;
    const [a, b] = items;
    return Math.abs(b.offsetTop - a.offsetTop) > Math.abs(b.offsetLeft - a.offsetLeft);
  }

  function ogBox(item) {
    return { x: item.offsetLeft, y: item.offsetTop, w: item.offsetWidth, h: item.offsetHeight };
  }

  function ogFrame(box, extra) {
    return Object.assign({ width: `${box.w}px`, height: `${box.h}px`, transform: `translate(${box.x}px, ${box.y}px)` }, extra || {});
  }

  function ogPlace(thumb, box) {
    thumb.style.width = `${box.w}px`;
    thumb.style.height = `${box.h}px`;
    thumb.style.transform = `translate(${box.x}px, ${box.y}px)`;
  }

  // The box spanning from the nearer edge of the two items to the far edge of the leading
  // one, along the bar's axis.
  function ogStretch(from, to, vertical) {
    const [pos, size] = vertical ? ['y', 'h'] : ['x', 'w'];
    const forward = to[pos] >= from[pos];
    const start = forward ? from[pos] : to[pos];
    const end = forward ? to[pos] + to[size] : from[pos] + from[size];
    const box = Object.assign({}, to);
    box[pos] = start;
    box[size] = end - start;
    return box;
  }

  function ogOvershoot(from, to, vertical) {
    const pos = vertical ? 'y' : 'x';
    const box = Object.assign({}, to);
    box[pos] += to[pos] >= from[pos] ? OG_OVERSHOOT_PX : -OG_OVERSHOOT_PX;
    return box;
  }

  function ogReducedMotion() {
    return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function mount(bar, options) {
    const onSelect = options && typeof options.onSelect === 'function' ? options.onSelect : null;
    const thumb = document.createElement('div');
    thumb.className = 'og-thumb';
    thumb.setAttribute('aria-hidden', 'true');
    bar.prepend(thumb);

    let items = ogItems(bar);
    let current = Math.max(0, items.findIndex((item) => item.getAttribute('aria-selected') === 'true' || item.getAttribute('aria-current') === 'page'));
    let animation = null;
    const drag = { pending: false, dragging: false, dragged: false, start: 0 };

    const vertical = () => ogIsVertical(items);
    const cancelAnimation = () => {
      if (animation) animation.cancel();
      animation = null;
      bar.classList.remove('og-moving');
    };
    const placeCurrent = () => {
      if (items[current]) ogPlace(thumb, ogBox(items[current]));
    };

    function mark(index) {
      items.forEach((item, i) => {
        if (item.getAttribute('role') === 'tab') item.setAttribute('aria-selected', i === index ? 'true' : 'false');
        else item.setAttribute('aria-current', i === index ? 'page' : 'false');
        item.tabIndex = i === index ? 0 : -1;
      });
    }

    function select(index, selectOptions) {
      const animate = !selectOptions || selectOptions.animate !== false;
      const focus = Boolean(selectOptions && selectOptions.focus);
      items = ogItems(bar);
      if (items.length === 0) return;
      const next = Math.min(items.length - 1, Math.max(0, Math.trunc(Number(index) || 0)));
      const previous = current;
      current = next;
      mark(next);
      if (focus) items[next].focus();
      cancelAnimation();
      const moved = next !== previous;
      if (!animate || !moved || ogReducedMotion() || !items[previous]) {
        placeCurrent();
        if (moved && onSelect) onSelect(next, items[next]);
        return;
      }
      const from = ogBox(items[previous]);
      const to = ogBox(items[next]);
      const isVertical = vertical();
      bar.classList.add('og-moving');
      animation = thumb.animate(
        [
          ogFrame(from),
          ogFrame(ogStretch(from, to, isVertical), { offset: OG_STRETCH_OFFSET, easing: 'cubic-bezier(.3,.7,.4,1)' }),
          ogFrame(ogOvershoot(from, to, isVertical), { offset: OG_OVERSHOOT_OFFSET }),
          ogFrame(to),
        ],
        { duration: OG_DURATION_MS, easing: 'cubic-bezier(.2,.8,.2,1)', fill: 'forwards' }
      );
      const running = animation;
      running.onfinish = () => {
        if (animation !== running) return;
        placeCurrent();
        animation.cancel();
        animation = null;
        bar.classList.remove('og-moving');
      };
      if (onSelect) onSelect(next, items[next]);
    }

    const itemOf = (target) => {
      const item = target && target.closest ? target.closest('[role="tab"], .og-item') : null;
      return item && item.parentElement === bar ? item : null;
    };

    bar.addEventListener('click', (event) => {
      if (drag.dragged) {
        drag.dragged = false;
        return;
      }
      const item = itemOf(event.target);
      if (!item) return;
      items = ogItems(bar);
      select(items.indexOf(item));
    });

    // Only a key pressed on one of the bar's own items moves the selection: a field or
    // link the bar holds keeps its keys (Home and End move the caret of a search field).
    bar.addEventListener('keydown', (event) => {
      if (!itemOf(event.target)) return;
      items = ogItems(bar);
      if (items.length === 0) return;
      const [back, forth] = vertical() ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight'];
      let index = null;
      if (event.key === forth) index = (current + 1) % items.length;
      else if (event.key === back) index = (current - 1 + items.length) % items.length;
      else if (event.key === 'Home') index = 0;
      else if (event.key === 'End') index = items.length - 1;
      if (index === null) return;
      event.preventDefault();
      select(index, { focus: true });
    });

    // Pointer coordinates along the bar's axis, in the bar's own layout pixels (zoom and
    // transforms scale the rendered box but not the offsets).
    const along = (event) => {
      const rect = bar.getBoundingClientRect();
      if (vertical()) return (event.clientY - rect.top) / (rect.height / (bar.offsetHeight || 1) || 1);
      return (event.clientX - rect.left) / (rect.width / (bar.offsetWidth || 1) || 1);
    };

    bar.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      drag.pending = true;
      drag.dragging = false;
      drag.start = along(event);
    });

    window.addEventListener('pointermove', (event) => {
      if (!drag.pending) return;
      const position = along(event);
      if (!drag.dragging && Math.abs(position - drag.start) < OG_DRAG_THRESHOLD_PX) return;
      if (!drag.dragging) {
        drag.dragging = true;
        bar.classList.add('og-dragging');
        cancelAnimation();
      }
      items = ogItems(bar);
      const box = ogBox(items[current] || items[0]);
      const isVertical = vertical();
      const [pos, size] = isVertical ? ['y', 'h'] : ['x', 'w'];
      const first = ogBox(items[0]);
      const last = ogBox(items[items.length - 1]);
      const centre = Math.min(last[pos] + last[size] - box[size] / 2, Math.max(first[pos] + box[size] / 2, position));
      box[pos] = centre - box[size] / 2;
      thumb.style.transform = `translate(${box.x}px, ${box.y}px) scale(${OG_DRAG_SCALE})`;
    });

    const endDrag = (event) => {
      if (!drag.pending) return;
      drag.pending = false;
      if (!drag.dragging) return;
      drag.dragging = false;
      bar.classList.remove('og-dragging');
      items = ogItems(bar);
      const position = along(event);
      const isVertical = vertical();
      let nearest = 0;
      let best = Infinity;
      items.forEach((item, i) => {
        const box = ogBox(item);
        const centre = isVertical ? box.y + box.h / 2 : box.x + box.w / 2;
        const distance = Math.abs(centre - position);
        if (distance < best) {
          best = distance;
          nearest = i;
        }
      });
      drag.dragged = true;
      // The click that follows this release belongs to the drag; one that never comes
      // must not swallow a later real click.
      window.setTimeout(() => {
        drag.dragged = false;
      }, 0);
      if (nearest === current) placeCurrent();
      else select(nearest);
    };
    window.addEventListener('pointerup', endDrag);
    window.addEventListener('pointercancel', endDrag);

    mark(current);
    placeCurrent();
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        cancelAnimation();
        placeCurrent();
      }).observe(bar);
    }

    return Object.freeze({
      select,
      get index() {
        return current;
      },
    });
  }

  function mountAll(root) {
    return Array.from((root || document).querySelectorAll('.og-slider')).map((bar) => mount(bar, {}));
  }

  return Object.freeze({ mountGlassSlider: mount, mountAllGlassSliders: mountAll });
})();

function mountGlassSlider(bar, options) {
  return OrminGlassSlider.mountGlassSlider(bar, options);
}

function mountAllGlassSliders(root) {
  return OrminGlassSlider.mountAllGlassSliders(root);
}
