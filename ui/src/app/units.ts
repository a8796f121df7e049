// Amounts of data and speeds, written one way across the interface: bytes below 1024,
// then КБ and МБ with one decimal and ГБ with two, a speed as its amount per second.

export function sizeText(n: number): string {
  const k = 1024;
  const b = Math.round(n);
  if (b < k) return `${b} Б`;
  if (b < k * k) return `${(b / k).toFixed(1)} КБ`;
  if (b < k * k * k) return `${(b / (k * k)).toFixed(1)} МБ`;
  return `${(b / (k * k * k)).toFixed(2)} ГБ`;
}

export const speedText = (bytesPerSecond: number) => `${sizeText(bytesPerSecond)}/с`;
