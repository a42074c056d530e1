// Applies element descriptions from view.js to the document, reusing the elements that are
// already there (matched by key, else by position and tag), so focus, scroll positions and
// typed text survive every redraw.
(function (root) {
  'use strict';

  var BOOL_PROPS = { disabled: 1, readonly: 'readOnly', required: 1, hidden: 1 };
  // An <svg> and what it holds are made in the SVG namespace, where class is an attribute only.
  var SVG_NS = 'http://www.w3.org/2000/svg';
  function isSvg(el) { return el.namespaceURI === SVG_NS; }

  function keyOf(v) {
    if (typeof v !== 'object') return null;
    if (v.p.key !== undefined && v.p.key !== null) return String(v.p.key);
    if (v.p.id) return '#' + v.p.id;
    return null;
  }

  function setStyle(el, text) {
    el.style.cssText = '';
    String(text || '').split(';').forEach(function (decl) {
      var i = decl.indexOf(':');
      if (i > 0) el.style.setProperty(decl.slice(0, i).trim(), decl.slice(i + 1).trim());
    });
  }

  // value and checked follow the snapshot only while the user is not editing the field.
  function editing(el) {
    return el.__dirty || (el.ownerDocument && el.ownerDocument.activeElement === el);
  }

  function applyProps(el, props, old, created) {
    var k;
    for (k in old) {
      if (k === 'key' || k === 'value' || k === 'checked' || props[k] !== undefined) continue;
      if (k === 'class' && !isSvg(el)) el.className = '';
      else if (k === 'style') el.style.cssText = '';
      else if (BOOL_PROPS[k]) el[BOOL_PROPS[k] === 1 ? k : BOOL_PROPS[k]] = false;
      else el.removeAttribute(k);
    }
    for (k in props) {
      var v = props[k];
      if (k === 'key' || k === 'value' || k === 'checked') continue;
      if (!created && old[k] === v) continue;
      if (k === 'class' && !isSvg(el)) el.className = v || '';
      else if (k === 'style') setStyle(el, v);
      else if (BOOL_PROPS[k]) el[BOOL_PROPS[k] === 1 ? k : BOOL_PROPS[k]] = !!v;
      else if (v === false || v === null || v === undefined) el.removeAttribute(k);
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }

  function applyFormValue(el, props, created) {
    if (props.value !== undefined && (created || !editing(el)) && el.value !== String(props.value)) el.value = String(props.value);
    if (props.checked !== undefined && (created || !editing(el)) && el.checked !== !!props.checked) el.checked = !!props.checked;
  }

  function create(doc, v, parent) {
    if (typeof v !== 'object') return doc.createTextNode(v);
    var el = v.t === 'svg' || isSvg(parent) ? doc.createElementNS(SVG_NS, v.t) : doc.createElement(v.t);
    el.__tag = v.t;
    el.__k = keyOf(v);
    applyProps(el, v.p, {}, true);
    el.__p = v.p;
    patchChildren(el, v.c);
    applyFormValue(el, v.p, true);
    return el;
  }

  function update(el, v) {
    applyProps(el, v.p, el.__p || {}, false);
    el.__p = v.p;
    patchChildren(el, v.c);
    applyFormValue(el, v.p, false);
  }

  function matches(n, v) {
    if (typeof v !== 'object') return n.nodeType === 3;
    return n.nodeType === 1 && n.__tag === v.t && (n.__k === null || n.__k === undefined);
  }

  function patchChildren(parent, vnodes) {
    var doc = parent.ownerDocument;
    var old = Array.prototype.slice.call(parent.childNodes);
    var keyed = {};
    var loose = [];
    old.forEach(function (n) {
      if (n.__k !== null && n.__k !== undefined) keyed[n.__k] = n;
      else loose.push(n);
    });
    var li = 0;
    var next = [];
    var used = typeof Set === 'function' ? new Set() : null;
    vnodes.forEach(function (v) {
      var k = keyOf(v);
      var el = null;
      if (k !== null) {
        el = keyed[k];
        if (el && el.__tag !== v.t) el = null;
        if (el) delete keyed[k];
      } else {
        while (li < loose.length) {
          var c = loose[li++];
          if (matches(c, v)) { el = c; break; }
        }
      }
      if (el) {
        if (typeof v === 'object') update(el, v);
        else if (el.nodeValue !== v) el.nodeValue = v;
      } else {
        el = create(doc, v, parent);
      }
      next.push(el);
      if (used) used.add(el);
    });
    old.forEach(function (n) {
      if (used ? !used.has(n) : next.indexOf(n) < 0) parent.removeChild(n);
    });
    for (var i = 0; i < next.length; i++) {
      if (parent.childNodes[i] !== next[i]) parent.insertBefore(next[i], parent.childNodes[i] || null);
    }
  }

  var api = { patch: patchChildren, keyOf: keyOf };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TeskDom = api;
})(typeof window !== 'undefined' ? window : this);
